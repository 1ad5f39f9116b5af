/*
 * Tests reading a stored hand in full, saving its note and tags, and listing records in bulk. Each
 * fixture test starts with one complete hand; save and conflict send requests through note_request
 * into save_note, as a caller would. Saving is a compare-and-swap: the caller passes the version
 * and digest it loaded, and a mismatch is refused so that a newer note is not overwritten. The
 * final test needs no database and checks only the limits on a request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/hands/canonical_identity.hpp"
#include "quill_mark/storage/queries/hand_detail.hpp"
#include "storage/stored_hands.hpp"
#include "support/error_text.hpp"

namespace {

using nlohmann::json;
using qm::testing::error_text;
namespace detail = qm::hand_detail;

class HandDetailTest : public ::testing::Test {
protected:
    void SetUp() override {
        hand = qm::testing::three_player_hand("2001");
        row = hands.add(hand, "complete", "PokerStars Game #2001 raw text");
    }

    // A null version or digest means the caller makes no claim about it, and that comparison is
    // skipped. The time is passed in, so the stored note_updated_at can be checked exactly.
    json save(const json& note, const json& tags, const json& version = nullptr, const json& digest = nullptr) {
        return detail::save_note(hands.db, row, detail::note_request(note, tags, version, digest),
                                 "2026-12-14T16:00:00+00:00");
    }

    // Tells a HandNoteConflict apart from other exceptions by type, not just by message. Any other
    // error comes back with a prefix and so cannot pass as the expected conflict.
    std::string conflict(const json& version, const json& digest = nullptr) {
        try {
            save("x", json::array(), version, digest);
        } catch (const detail::HandNoteConflict& error) {
            return error.what();
        } catch (const std::exception& error) {
            return std::string("not a conflict: ") + error.what();
        }
        return "(no error)";
    }

    qm::testing::StoredHands hands;
    json hand;
    int64_t row = 0;
};

TEST_F(HandDetailTest, ReadsTheWholeStoredHand) {
    // An unknown id gives null, not an exception, whereas save_note throws for one.
    EXPECT_TRUE(detail::hand(hands.db, 999).is_null());
    const json d = detail::hand(hands.db, row);
    EXPECT_EQ(d["id"], row);
    EXPECT_EQ(d["digest"], qm::canonical_identity::hand_digest(hand));
    EXPECT_EQ(d["hand"], hand);
    EXPECT_EQ(d["raw_text"], "PokerStars Game #2001 raw text");
    EXPECT_EQ(d["status"], "complete");
    EXPECT_EQ(d["validation"]["valid"], true);
    EXPECT_EQ(d["note"], "");
    EXPECT_EQ(d["tags"], json::array());
    // Version 0 stands for a hand that has no note yet; the first save must therefore expect 0.
    EXPECT_EQ(d["note_version"], 0);
    EXPECT_TRUE(d["note_updated_at"].is_null());
    // Stops the test if the object is missing, since indexing a const JSON value that lacks the
    // key is undefined.
    ASSERT_TRUE(d["recorded_stakes"].is_object());
    EXPECT_EQ(d["recorded_stakes"]["currency"], "USD");
    EXPECT_FALSE(d.contains("recorded_stakes_error"));
    // Plain blinds without native metadata prove nothing about an ante.
    EXPECT_EQ(d["ante_evidence"]["issue"], "The complete forced-post ledger does not establish no ante.");
    EXPECT_EQ(d["history_knowledge_version"], 1);
    EXPECT_EQ(d["history_knowledge"]["status"], "valid");
    // The read must leave no transaction open behind it.
    EXPECT_FALSE(hands.db.in_transaction());

    const int64_t pending = hands.add(qm::testing::three_player_hand("2002"), "pending");
    // A pending hand is refused earlier than a complete one: its status settles the question
    // before the posts are looked at.
    EXPECT_EQ(detail::hand(hands.db, pending)["ante_evidence"]["issue"], "A complete validated hand is required.");
}

TEST_F(HandDetailTest, UnreadableStakesDegrade) {
    // Only the stakes part may suffer from the lost table. The read still returns the hand, with a
    // null value and an error text, and the ante evidence reports that it lacks its source.
    hands.db.exec("DROP TABLE hand_recorded_stakes");
    const json d = detail::hand(hands.db, row);
    EXPECT_TRUE(d["recorded_stakes"].is_null());
    EXPECT_EQ(d["recorded_stakes_error"], "Recorded stakes storage is missing, invalid or has an unsupported layout.");
    EXPECT_EQ(d["ante_evidence"]["issue"], "Recorded stakes identity is unavailable.");
    // A failing check passes through instead.
    EXPECT_EQ(error_text([&] { detail::hand(hands.db, row, [] { throw qm::core::ReportReadError("stop", 503); }); }),
              "stop");
}

TEST_F(HandDetailTest, CompareAndSave) {
    // Expecting version 0 on a hand without a note succeeds and stores version 1.
    const json first = save("river spot", json{"leak"}, 0);
    EXPECT_EQ(first["saved"], true);
    EXPECT_EQ(first["note_version"], 1);
    EXPECT_EQ(first["tags"], json{"leak"});
    EXPECT_EQ(first["note_updated_at"], "2026-12-14T16:00:00+00:00");
    const std::string stale = "This hand note changed since it was loaded. Reload the saved note before saving your draft.";
    EXPECT_EQ(conflict(0), stale);
    // A version ahead of the stored one is as much a conflict as one behind it: the test is for
    // equality, not for age.
    EXPECT_EQ(conflict(3), stale);
    EXPECT_EQ(save("second", json::array(), 1)["note_version"], 2);
    // Without a version the save goes through whatever is stored, yet it still raises the version
    // from 2 to 3, so other holders of version 2 will notice.
    EXPECT_EQ(save("last write wins", json{"a", "b"})["note_version"], 3);
    // The version 3 is correct here, so only the digest can cause the refusal, and its message
    // asks for the hand to be reloaded, not the note.
    EXPECT_EQ(conflict(3, std::string(64, 'a')),
              "This hand source changed since it was loaded. Reload the hand before changing its note or tags.");
    // Neither refused save has left a trace: text, tags and version are those of the last
    // successful one.
    const json d = detail::hand(hands.db, row);
    EXPECT_EQ(d["note"], "last write wins");
    EXPECT_EQ(d["tags"], (json{"a", "b"}));
    EXPECT_EQ(d["note_version"], 3);
    EXPECT_EQ(save("with digest", json::array(), 3, qm::canonical_identity::hand_digest(hand))["note_version"], 4);

    // A version on a hand without a note is a conflict too.
    const int64_t other = hands.add(qm::testing::three_player_hand("2003"));
    // Calls save_note directly because the save helper is tied to the fixture's own row.
    EXPECT_EQ(error_text([&] {
                  detail::save_note(hands.db, other, detail::note_request("x", json::array(), 3), "t");
              }),
              stale);
    EXPECT_EQ(error_text([&] { detail::save_note(hands.db, 4242, detail::note_request("x", json::array(), 0), "t"); }),
              "Hand not found");
    // Refused saves have to close their transaction too, or the connection would stay blocked for
    // the next one.
    EXPECT_FALSE(hands.db.in_transaction());
}

TEST_F(HandDetailTest, VersionCeiling) {
    save("n", json::array(), 0);
    // This is 2^53 - 1, the highest version allowed. Setting it by SQL avoids saving that many
    // times.
    hands.db.exec("UPDATE notes SET version=9007199254740991");
    const std::string limit = "This hand note reached its safe version limit and cannot be saved again";
    EXPECT_EQ(error_text([&] { save("n", json::array()); }), limit);
    // The expected version matches, so this is not a conflict; it fails because the next version
    // would pass the limit. The read below shows the stored version unchanged.
    EXPECT_EQ(error_text([&] { save("n", json::array(), 9007199254740991LL); }), limit);
    EXPECT_EQ(detail::hand(hands.db, row)["note_version"], 9007199254740991LL);
}

TEST_F(HandDetailTest, AllRecordsAndCompactRows) {
    // The second hand differs in ways the filters can see: an earlier date, a pending status, and
    // "cy" in place of "Cy" both in the player list and in the events.
    json other = qm::testing::variant_of("2004", "2024-04-01T12:00:00Z");
    other["players"][2]["name"] = "cy";
    for (auto& event : other["events"]) {
        // Events without an actor read as an empty string here and are left alone.
        if (event.value("actor", "") == "Cy") event["actor"] = "cy";
    }
    const int64_t earlier = hands.add(other, "pending");
    const json records = detail::all_records(hands.db);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["id"], earlier);  // oldest first
    EXPECT_EQ(records[1]["hand"], hand);
    EXPECT_FALSE(records[1].contains("canonical"));
    // In bulk records the validation stays JSON text and has to be parsed, while the single-hand
    // read returns it as an object.
    ASSERT_TRUE(records[1]["validation"].is_string());
    EXPECT_EQ(json::parse(records[1]["validation"].get<std::string>())["complete"], true);
    EXPECT_EQ(records[1]["raw_text"], "PokerStars Game #2001 raw text");
    // Exact names only.
    const json cy = detail::all_records(hands.db, "", "Cy");
    ASSERT_EQ(cy.size(), 1u);
    EXPECT_EQ(cy[0]["id"], row);
    EXPECT_EQ(detail::all_records(hands.db, "", "", "pending").size(), 1u);
    EXPECT_EQ(detail::all_records(hands.db, "ace_triple").size(), 0u);

    const json compact = detail::hand_row(records[1]);
    // Without a name the net is that of the hand's default player; naming Bob below gives his own
    // result, -4.
    EXPECT_EQ(compact["net"], 12);
    EXPECT_EQ(compact["player_count"], 3);
    EXPECT_EQ(compact["event_count"], hand["events"].size());
    EXPECT_EQ(compact["variant_name"], "2\u20137 Triple Draw");
    EXPECT_EQ(detail::hand_row(records[1], "Bob")["net"], -4);
    // A pending hand has no settled result, so its net is null and not 0, which would read as
    // breaking even.
    EXPECT_TRUE(detail::hand_row(records[0])["net"].is_null());  // pending
}

TEST(HandNoteRequest, Bounds) {
    std::string wide;
    for (int i = 0; i < 20000; ++i) wide += "\xc3\xa9";  // 20,000 characters, 40,000 bytes
    // The limit counts characters, not bytes: 20,000 two-byte characters are just accepted, and
    // 20,001 single-byte ones are refused below.
    EXPECT_NO_THROW(detail::note_request(wide, json::array()));
    json thirty = json::array();
    for (int i = 0; i < 30; ++i) thirty.push_back(std::string(60, 't'));
    // Thirty tags of 60 characters sit exactly on both tag limits; the cases below exceed each by
    // one.
    EXPECT_NO_THROW(detail::note_request("", thirty));
    struct Case {
        json note, tags, version, digest;
        std::string message;
    };
    json thirty_one = thirty;
    thirty_one.push_back("t");
    const std::string large = "Note or tags too large";
    const std::string version = "Hand note version must be a nonnegative safe integer";
    const std::string digest = "Expected hand digest must be a lowercase SHA-256 digest";
    // Wrong types get the same message as excess size. For versions, true is refused although it
    // could convert to 1, and 9007199254740992 is one above the ceiling. The digests fail on upper
    // case and on a length of 63.
    for (const auto& c : std::vector<Case>{
             {std::string(20001, 'n'), json::array(), nullptr, nullptr, large},
             {"", thirty_one, nullptr, nullptr, large},
             {"", json{std::string(61, 't')}, nullptr, nullptr, large},
             {"", json{5}, nullptr, nullptr, large},
             {5, json::array(), nullptr, nullptr, large},
             {"", "tag", nullptr, nullptr, large},
             {"", json::array(), true, nullptr, version},
             {"", json::array(), -1, nullptr, version},
             {"", json::array(), 9007199254740992LL, nullptr, version},
             {"", json::array(), "1", nullptr, version},
             {"", json::array(), 1, std::string(64, 'A'), digest},
             {"", json::array(), 1, std::string(63, 'a'), digest},
         }) {
        // The note is cut to 20 characters so that a failure does not print the 20,001-character
        // one.
        EXPECT_EQ(error_text([&] { detail::note_request(c.note, c.tags, c.version, c.digest); }), c.message)
            << c.note.dump().substr(0, 20) << " " << c.version << " " << c.digest;
    }
}

}  // namespace
