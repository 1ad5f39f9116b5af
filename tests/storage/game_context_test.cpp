/*
 * Exercises the path from a hand to its stored game context: derivation from the raw header and
 * the hand's own declaration, parsing of that declaration, writing the result and backfilling it
 * for hands already stored. Small builders produce a hand that agrees with its header, and each
 * case then alters one thing to show which evidence wins and which contradiction is refused. The
 * writer and backfill tests run inside the transaction the fixture holds open, and end by
 * committing it to show that both functions demand one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/parser_stars.hpp"
#include "quill_mark/storage/game_context.hpp"
#include "storage/metadata_fixture.hpp"
#include "support/error_text.hpp"

namespace qm {
namespace {

using game_context::derive_context;
using game_context::GameContext;
using nlohmann::json;
using testing::error_text;
using testing::MetadataDatabase;

// 8:00 ET on 1 May is daylight time, four hours behind UTC, so it equals the 12:00:00Z in
// cash_hand. The two must stay in step, or every accepted cash case turns into a refusal.
const std::string CASH_HEADER =
    "PokerStars Hand #1002: Triple Draw 2-7 Lowball No Limit ($0.10/$0.25 USD) - 2024/05/01 8:00:00 ET";
const std::string TOURNAMENT_HEADER =
    "PokerStars Hand #1003: Tournament #555, $1+$0.10 USD Badugi Limit - Level IV (100/200) - "
    "2024/05/01 12:00:00 UTC";

// Agrees with CASH_HEADER on hand id, betting, currency and time. The cases below break these
// fields one at a time, so a change here needs the same change in the header.
json cash_hand() {
    return {{"schema_version", 1}, {"room", "PokerStars"}, {"hand_id", "1002"}, {"variant", "deuce_triple"},
            {"timestamp", "2024-05-01T12:00:00Z"}, {"betting", "no_limit"}, {"currency", "USD"},
            {"unit_scale", 100}};
}

json tournament_hand() {
    return {{"schema_version", 1}, {"room", "PokerStars"}, {"hand_id", "1003"}, {"variant", "badugi"},
            {"timestamp", "2024-05-01T12:00:00Z"}, {"betting", "limit"}, {"currency", "CHIPS"},
            {"unit_scale", 1}};
}

// An omitted id or level is written as an explicit JSON null, so the declaration keeps all four
// keys in every case.
json declaration(const char* kind, json id = nullptr, json level = nullptr) {
    return {{"schema_version", 1}, {"kind", kind}, {"tournament_id", std::move(id)}, {"level", std::move(level)}};
}

// Takes the base by value, so each case edits its own copy. The key is added if absent and
// overwritten if present, and calls can be nested to alter a declaration inside a hand.
json with(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}

GameContext expected(const char* kind, const char* basis, std::optional<std::string> id = std::nullopt,
                     std::optional<std::string> level = std::nullopt) {
    return GameContext{kind, std::move(id), std::move(level), basis, std::nullopt};
}

// A refusal is a default GameContext that carries only an issue, so no kind or id read from the
// evidence may leak into it.
GameContext refused(const char* issue = game_context::INVALID_ISSUE) {
    GameContext context;
    context.issue = issue;
    return context;
}

// A readable header wins and gives the basis stars_header; a declaration beside it may agree or
// stay silent but not contradict. Without a header the declaration decides with the basis
// canonical, and with neither the kind is unknown and no issue is set.
TEST(GameContextDerivation, HeaderAndDeclarationByPrecedence) {
    const std::string cash_raw = CASH_HEADER + "\r\nTable 'Alpha' 6-max Seat #1 is the button";
    const std::string tournament_raw = TOURNAMENT_HEADER + "\nTable 'T' 6-max Seat #1 is the button";
    // Header words in any case where the header allows it, and beside punctuation.
    const auto cash_with = [&](const std::string& from, const std::string& to) {
        std::string header = CASH_HEADER;
        header.replace(header.find(from), from.size(), to);
        return header;
    };
    // Gives "Level IV - Level V (1/2) (100/200)", a header with two levels, which is refused
    // instead of taking either one.
    std::string twice_level = TOURNAMENT_HEADER;
    twice_level.insert(twice_level.find(" (100/200)"), " - Level V (1/2)");
    struct Case {
        const char* name;
        json hand;
        std::string raw;
        GameContext result;
    };
    // Worked example: a declaration of id 555 with a null level still yields level IV from the
    // header, while level V is refused. The timestamp 08:00:00Z is refused although the header
    // shows 8:00, because that 8:00 is ET and means 12:00Z. "No Limited" fails since the betting
    // words must end at a word boundary.
    const std::vector<Case> cases = {
        {"cash header", cash_hand(), cash_raw, expected("cash", "stars_header")},
        {"tournament header", tournament_hand(), tournament_raw, expected("tournament", "stars_header", "555", "IV")},
        {"declaration with null level", with(tournament_hand(), "game_context", declaration("tournament", "555")),
         tournament_raw, expected("tournament", "stars_header", "555", "IV")},
        {"declaration with another level",
         with(tournament_hand(), "game_context", declaration("tournament", "555", "V")), tournament_raw, refused()},
        {"declaration of cash on a tournament header", with(tournament_hand(), "game_context", declaration("cash")),
         tournament_raw, refused()},
        {"level written twice", tournament_hand(), twice_level, refused()},
        {"betting contradicts header", with(cash_hand(), "betting", "limit"), cash_raw, refused()},
        {"unit scale contradicts header", with(cash_hand(), "unit_scale", 1), cash_raw, refused()},
        {"hand id contradicts header", with(cash_hand(), "hand_id", "1001"), cash_raw, refused()},
        {"time contradicts header", with(cash_hand(), "timestamp", "2024-05-01T08:00:00Z"), cash_raw, refused()},
        {"schema 2 under a header", with(cash_hand(), "schema_version", 2), cash_raw, refused()},
        {"hold'em header", cash_hand(), "PokerStars Hand #1002: Hold'em No Limit ($0.10/$0.25 USD) - 2024/05/01 "
                                        "12:00:00 UTC", refused()},
        {"betting words in capitals", cash_hand(), cash_with("No Limit", "NO LIMIT"),
         expected("cash", "stars_header")},
        {"betting words inside a longer word", cash_hand(), cash_with("No Limit", "No Limited"), refused()},
        {"currency code between punctuation", with(cash_hand(), "currency", "EUR"), cash_with("USD", "EUR"),
         expected("cash", "stars_header")},
        {"no evidence", cash_hand(), "{}", expected("unknown", "unknown")},
        {"declared cash", with(cash_hand(), "game_context", declaration("cash")), "{}", expected("cash", "canonical")},
        {"cash declared with an id", with(cash_hand(), "game_context", declaration("cash", "9")), "{}", refused()},
        {"declaration with a float version",
         with(cash_hand(), "game_context", with(declaration("cash"), "schema_version", 1.0)), "{}", refused()},
        {"declaration with an extra key", with(cash_hand(), "game_context", with(declaration("cash"), "x", 1)), "{}",
         refused()},
        {"blank tournament id", with(cash_hand(), "game_context", declaration("tournament", " ")), "{}", refused()},
        {"not a hand", json::array(), cash_raw, refused(game_context::NOT_A_HAND_ISSUE)},
    };
    for (const Case& c : cases) {
        // Comparing the JSON forms covers every serialised field, nulls included, and the case
        // name tells which row failed.
        EXPECT_EQ(derive_context(c.hand, c.raw).to_json(), c.result.to_json()) << c.name;
    }
}

// Uses a hand made by the real parser instead of cash_hand, so a change in the parser's field
// names or units that derivation cannot follow shows up here.
TEST(GameContextDerivation, AgreesWithTheParsedHistory) {
    // The amounts have to balance: Villain's $0.25 blind is matched only up to Hero's $0.10, so
    // $0.15 goes back and the pot is $0.20.
    const std::string block = CASH_HEADER +
                              "\nTable 'Alpha' 6-max Seat #1 is the button\n"
                              "Seat 1: Hero ($10 in chips)\n"
                              "Seat 2: Villain ($10 in chips)\n"
                              "Hero: posts small blind $0.10\n"
                              "Villain: posts big blind $0.25\n"
                              "*** DEALING HANDS ***\n"
                              "Dealt to Hero [2c 3d 4h 5s 7c]\n"
                              "Hero: folds\n"
                              "Uncalled bet ($0.15) returned to Villain\n"
                              "Villain collected $0.20 from pot\n"
                              "*** SUMMARY ***\n"
                              "Total pot $0.20 | Rake $0\n"
                              "Seat 1: Hero (button) (small blind) folded before the Draw\n"
                              "Seat 2: Villain (big blind) collected ($0.20)";
    const json hand = parser::parse_stars(block);
    EXPECT_EQ(derive_context(hand, block), expected("cash", "stars_header"));
}

TEST(GameContextDeclaration, RefusalIsAValueError) {
    EXPECT_EQ(game_context::parse_declaration(declaration("tournament", "555", "IV")),
              expected("tournament", "canonical", "555", "IV"));
    // Cash has no level, so a level beside it makes the whole declaration invalid.
    EXPECT_EQ(error_text([] { game_context::parse_declaration(declaration("cash", nullptr, "IV")); }),
              game_context::INVALID_ISSUE);
    // 161 characters is one more than the accepted id length.
    EXPECT_THROW(game_context::parse_declaration(declaration("tournament", std::string(161, '5'))),
                 core::ValueError);
}

TEST(GameContextWriter, BindsToTheStoredHandAndRewritesInPlace) {
    MetadataDatabase fixture;
    const json hand = with(cash_hand(), "game_context", declaration("cash"));
    const int64_t row = fixture.insert_hand(hand, "{}");
    const std::string digest = fixture.digest_of(row);
    // The supplied hand has to match the stored row, the digest and the raw text before anything
    // is written.
    EXPECT_EQ(game_context::write_context(fixture.db, row, hand, digest, "{}"), expected("cash", "canonical"));
    EXPECT_EQ(fixture.revision(), 1);
    // Writing the same context again must leave the revision at 1, so a repeated run does not look
    // like a change to the data.
    game_context::write_context(fixture.db, row, hand, digest, "{}");
    EXPECT_EQ(fixture.revision(), 1);
    // The stored text is compact JSON with its keys in alphabetical order. It is compared byte for
    // byte, so a new or renamed field breaks this expectation.
    EXPECT_EQ(*fixture.db.query_text("SELECT data FROM hand_game_context"),
              R"({"basis":"canonical","issue":null,"kind":"cash","level":null,"schema_version":1,)"
              R"("tournament_id":null})");
    EXPECT_EQ(*fixture.db.query_text("SELECT raw_sha256 FROM hand_game_context"), core::sha256_hex("{}"));

    const std::string mismatch = "Game context must use the stored hand digest and original raw text";
    // "{ }" is equal to "{}" as JSON but not as text. The binding is to the exact raw text, so one
    // extra space is a mismatch.
    EXPECT_EQ(error_text([&] { game_context::write_context(fixture.db, row, hand, digest, "{ }"); }), mismatch);
    // No hand has the id row + 1, and that is reported with the same message as a wrong text.
    EXPECT_EQ(error_text([&] { game_context::write_context(fixture.db, row + 1, hand, digest, "{}"); }), mismatch);
    // Row id 0 gets a message of its own, apart from the mismatch with a stored hand.
    EXPECT_EQ(error_text([&] { game_context::write_context(fixture.db, 0, hand, digest, "{}"); }),
              "Invalid game context source binding");
    // The row and digest are right here, but the hand has an extra key and so no longer serialises
    // to the stored text.
    EXPECT_EQ(error_text([&] { game_context::write_context(fixture.db, row, with(hand, "x", 1), digest, "{}"); }),
              "Literal canonical JSON does not match the supplied hand");
    // Ends the fixture's transaction; the same arguments that succeeded above now fail for that
    // reason alone.
    fixture.db.exec("COMMIT");
    EXPECT_EQ(error_text([&] { game_context::write_context(fixture.db, row, hand, digest, "{}"); }),
              "Game context writing requires a transaction");
}

TEST(GameContextBackfill, RewritesMissingAndStaleRowsOnly) {
    MetadataDatabase fixture;
    const json hand = with(cash_hand(), "game_context", declaration("cash"));
    const int64_t current = fixture.insert_hand(hand, "{}");
    game_context::write_context(fixture.db, current, hand, fixture.digest_of(current), "{}");
    const int64_t missing = fixture.insert_hand(with(hand, "hand_id", "2"), "{}");
    const int64_t damaged = fixture.insert_hand(with(hand, "hand_id", "3"), "{}");
    // Leaves valid JSON that is not an object, so the row can be read but holds no hand. Backfill
    // must record this as an issue and carry on, not stop at it.
    fixture.db.exec("UPDATE hands SET canonical='[1]' WHERE id=" + std::to_string(damaged));
    int checks = 0;
    // Of the three hands, the first already has a current context and is skipped, so two rows are
    // written.
    EXPECT_EQ(game_context::backfill(fixture.db, [&] { ++checks; }), 2);
    // More than four calls for three hands shows that the callback runs more often than once per
    // hand, which gives a caller frequent chances to interrupt.
    EXPECT_GT(checks, 4);
    // Joins kind and issue into one string, with "-" for a NULL issue, so a single comparison
    // checks both columns.
    auto kind = [&](int64_t row) {
        auto statement = fixture.db.prepare("SELECT game_kind, issue FROM hand_game_context WHERE hand_row_id=?1");
        statement.bind(1, row);
        statement.step();
        return statement.column_text(0) + "/" + statement.column_optional_text(1).value_or("-");
    };
    EXPECT_EQ(kind(missing), "cash/-");
    EXPECT_EQ(kind(damaged), std::string("unknown/") + game_context::NOT_A_HAND_ISSUE);
    // The refused row counts as up to date too; otherwise each run would rewrite the damaged hand
    // again.
    EXPECT_EQ(game_context::backfill(fixture.db), 0);
    fixture.db.exec("COMMIT");
    EXPECT_EQ(error_text([&] { game_context::backfill(fixture.db); }), "Game context backfill requires a transaction");
}

}  // namespace
}  // namespace qm
