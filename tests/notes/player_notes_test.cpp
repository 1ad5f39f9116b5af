/*
 * Checks how player notes are stored and refused, using a new in-memory SQLite database for each
 * test. A note belongs to an exact room and player and carries a version: a save must name the
 * version it was based on, and success returns the next one. The tests therefore run saves in
 * sequence and read back through get, or through SQL where the stored text matters. Malformed
 * input gets its own message, separate from the version conflict.
 */
#include <gtest/gtest.h>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/core/sqlite.hpp"
#include "quill_mark/notes/player_notes.hpp"
#include "quill_mark/storage/schema/layout.hpp"
#include "quill_mark/storage/schema/schema.hpp"
#include "support/error_text.hpp"

using nlohmann::json;
using qm::player_notes::PlayerNotes;
using qm::testing::error_text;

namespace {

const char* RELOAD = "This player note changed since it was loaded. Reload the saved note before saving your draft.";

// Supplies a valid account so that a case only states what it varies. Keys in extra are written
// last and would replace the defaults.
json body(json extra) {
    json out = {{"room", "PokerStars"}, {"player", "Ann"}};
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

}  // namespace

TEST(PlayerNotes, CreatesItsTableInTheExpectedLayout) {
    qm::core::Connection db(":memory:");
    PlayerNotes notes(db);
    // Nothing has been saved yet, so the constructor alone must have created the table.
    EXPECT_TRUE(qm::schema::service_table_present(db, "player_notes"));
}

TEST(PlayerNotes, CompareAndSave) {
    qm::core::Connection db(":memory:");
    PlayerNotes notes(db);
    // An account without a note is not an error: get returns an empty note at version 0 with no
    // update time.
    const auto empty = notes.get("PokerStars", "Ann");
    EXPECT_EQ(empty.to_json(), (json{{"room", "PokerStars"}, {"player", "Ann"}, {"note", ""},
                                     {"tags", json::array()}, {"version", 0}, {"updated_at", nullptr}}));

    // Tags are trimmed before duplicates are removed, so " fish " and "fish" become one, and the
    // first appearance sets the order.
    const auto first = notes.save(body({{"note", "loose"}, {"tags", {" fish ", "fish", "tilt"}}}));
    EXPECT_EQ(first.version, 1);
    EXPECT_EQ(first.tags, (std::vector<std::string>{"fish", "tilt"}));
    EXPECT_TRUE(first.updated_at.has_value());
    EXPECT_EQ(db.query_text("SELECT tags FROM player_notes"), "[\"fish\", \"tilt\"]");

    // A missing version acts as 0. That suits the first save but conflicts now that version 1 is
    // stored.
    EXPECT_EQ(error_text([&] { notes.save(body({{"note", "again"}})); }), RELOAD);
    EXPECT_EQ(notes.save(body({{"note", "tight"}, {"version", 1}})).version, 2);
    EXPECT_EQ(error_text([&] { notes.save(body({{"note", "stale"}, {"version", 1}})); }), RELOAD);
    // This is the largest version accepted as well formed, so it fails as a conflict. One higher
    // is refused as malformed, since adding 1 to it would overflow a signed 64-bit integer.
    EXPECT_EQ(error_text([&] { notes.save(body({{"version", 9223372036854775806LL}})); }), RELOAD);
    // The refused saves left the stored note as it was.
    EXPECT_EQ(notes.get("PokerStars", "Ann").note, "tight");
    // Rooms differing in letter case are different accounts.
    EXPECT_EQ(notes.get("pokerstars", "Ann").version, 0);
}

TEST(PlayerNotes, Refusals) {
    qm::core::Connection db(":memory:");
    PlayerNotes notes(db);
    struct Case {
        json data;
        std::string message;
    };
    // The name with an embedded NUL needs its explicit length, or the string would end after "A".
    // The 21 equal tags show that the limit applies before duplicates are removed, and true and
    // 1.0 show that a version must be a JSON integer.
    const Case cases[] = {
        {json::array(), "Player note must be an object"},
        {body({{"extra", 1}}), "Unknown player note fields"},
        {json{{"room", " "}, {"player", "Ann"}}, "Room must be a nonempty string up to 160 characters"},
        {json{{"room", "R"}, {"player", std::string("A\0b", 3)}}, "Player must be a nonempty string up to 160 characters"},
        {json{{"room", "R"}, {"player", std::string(161, 'p')}}, "Player must be a nonempty string up to 160 characters"},
        {body({{"note", std::string(16001, 'n')}}), "Note must be text up to 16,000 characters"},
        {body({{"tags", json(std::vector<std::string>(21, "a"))}}), "Choose at most 20 player tags"},
        {body({{"tags", {"   "}}}), "Each player tag must contain 1 to 40 characters"},
        {body({{"tags", {std::string(41, 't')}}}), "Each player tag must contain 1 to 40 characters"},
        {body({{"version", -1}}), "Player note version must be a nonnegative integer"},
        {body({{"version", true}}), "Player note version must be a nonnegative integer"},
        {body({{"version", 1.0}}), "Player note version must be a nonnegative integer"},
        {body({{"version", 9223372036854775807LL}}), "Player note version must be a nonnegative integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { notes.save(c.data); }), c.message) << c.data.dump();
    // The limits themselves are accepted.
    const auto saved = notes.save(body({{"note", std::string(16000, 'n')}, {"tags", {" " + std::string(40, 't') + " "}}}));
    // The tag was sent with 42 characters and fits only because the surrounding spaces are trimmed
    // before its length is checked.
    EXPECT_EQ(saved.tags.at(0).size(), 40u);
}
