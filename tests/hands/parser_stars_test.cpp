/*
 * Checks how one PokerStars draw-game hand is turned into JSON, working up from single amounts and
 * header stamps through header fields and single line forms to whole hands compared key by key.
 * Many tests are tables of cases run in a loop, and a failing case prints its own input. The
 * line-form tests share one builder that puts a fixed header, table and seats before the case's
 * lines, so the line numbers they expect depend on that prefix. Refusals go through error_of and
 * are compared with the complete message, which makes wording and line numbers part of the
 * contract. The last tests read fixture files, and the one over real histories is skipped when
 * their folder is absent.
 */
#include "quill_mark/hands/parser_stars.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hands/error_of.hpp"
#include "quill_mark/core/text.hpp"
#include "quill_mark/hands/import_sources.hpp"
#include "support/shared_fixture.hpp"

namespace {

using nlohmann::json;
using qm::parser::money;
using qm::parser::parse_stars;
using qm::parser::stars_timestamp;
using qm::testing::error_of;

using qm::testing::read_file;

// ---------------------------------------------------------------------------
// Amounts

TEST(StarsMoney, ReadsAmountsExactlyInMinorUnits) {
    struct Case {
        const char* text;
        int64_t scale;
        int64_t expected;
    };
    // The expected value is the amount times the scale: $1,234.5 at 100 gives 123450, and 0.25 at
    // 4 gives 1. Trailing zeros cost no precision, so 10.00 is accepted at scale 1 and gives 10.
    // The last case lands exactly on the largest int64_t, 9223372036854775807, so a detour through
    // double or an overflow check that is one too strict would fail here.
    const Case cases[] = {
        {"$1,234.5", 100, 123450}, {"1,500", 1, 1500},       {"10.00", 1, 10},
        {" $0.05 ", 100, 5},       {"\u20ac0.10", 100, 10},  {"\u00a32", 100, 200},
        {"0", 100, 0},             {"1.5", 10, 15},          {"0.25", 4, 1},
        {"12,345,678", 100, 1234567800},
        {"92233720368547758.07", 100, 9223372036854775807},
    };
    for (const Case& c : cases) {
        // The scale is printed next to the text because the same amount can be valid at one scale
        // and refused at another, as 0.25 is at 4 and at 1.
        EXPECT_EQ(money(c.text, c.scale), c.expected) << c.text << " at " << c.scale;
    }
}

TEST(StarsMoney, RefusesMalformedAndTooPreciseAmounts) {
    struct Case {
        const char* text;
        int64_t scale;
        const char* message;
    };
    // Two kinds of refusal are kept apart. Text that is not an amount gets the quoted message with
    // the input untouched, surrounding spaces included, as ' 1x ' shows. This covers wrong comma
    // groups, where 1234,567 has too long a first group, a digit outside ASCII, a scale of 0, and
    // 92233720368547758.08, which at 100 is one more than int64_t holds. A well-formed amount that
    // is not whole at its scale gets the precision message without quotes: 0.1 at 4 would be 0.4.
    const Case cases[] = {
        {"1,50", 100, "Invalid monetary amount '1,50'"},
        {"12,3456", 100, "Invalid monetary amount '12,3456'"},
        {"1,234,56", 100, "Invalid monetary amount '1,234,56'"},
        {",123", 100, "Invalid monetary amount ',123'"},
        {"1234,567", 100, "Invalid monetary amount '1234,567'"},
        {"", 100, "Invalid monetary amount ''"},
        {"$", 100, "Invalid monetary amount '$'"},
        {"1.", 100, "Invalid monetary amount '1.'"},
        {".5", 100, "Invalid monetary amount '.5'"},
        {"$-1", 100, "Invalid monetary amount '$-1'"},
        {"USD 1", 100, "Invalid monetary amount 'USD 1'"},
        {"1 000", 100, "Invalid monetary amount '1 000'"},
        {"\u0661", 100, "Invalid monetary amount '\u0661'"},
        {" 1x ", 100, "Invalid monetary amount ' 1x '"},
        {"1", 0, "Invalid monetary amount '1'"},
        {"92233720368547758.08", 100, "Invalid monetary amount '92233720368547758.08'"},
        {"0.001", 100, "Amount has unsupported precision: 0.001"},
        {"10.5", 1, "Amount has unsupported precision: 10.5"},
        {"0.1", 4, "Amount has unsupported precision: 0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { money(c.text, c.scale); }), c.message) << c.text;
    }
}

// The length counts bytes, sign included, and is looser than money: it takes comma groups such as
// 1,5 that money would refuse. A caller can therefore cut out the whole token first and let money
// report it, instead of stopping early and leaving a stray tail.
TEST(StarsMoney, TokenLengthFindsTheLooseAmountAtTheStart) {
    EXPECT_EQ(qm::parser::money_token_length("$1,5.25 and"), 7u);
    // The euro sign takes three bytes in UTF-8, so with the digit the token is 4 bytes long, and
    // the bracket after it is left out.
    EXPECT_EQ(qm::parser::money_token_length("\u20ac3)"), 4u);
    // A dot counts as part of the amount if a digit follows, so a full stop after a number is left
    // to the surrounding text. Without a digit ahead of the dot there is no token at all, and the
    // length is 0.
    EXPECT_EQ(qm::parser::money_token_length("12."), 2u);
    EXPECT_EQ(qm::parser::money_token_length("$.5"), 0u);
    EXPECT_EQ(qm::parser::money_token_length("chips"), 0u);
}

// ---------------------------------------------------------------------------
// Header timestamps

TEST(StarsTimestamp, ChoosesAndConvertsTheStamp) {
    struct Case {
        const char* header;
        const char* expected;
    };
    // ET follows the New York clock, so noon is 17:00 UTC in January and 16:00 in July. EST, EDT,
    // CET and CEST are fixed offsets whatever the season: EDT in January still adds four hours,
    // and CET in July still takes off one. In the WET case the unsupported zone is passed over and
    // the bracketed ET stamp is used, 16:56:59 plus four hours. The 2021/11/07 case names an hour
    // that occurs twice in New York, and it succeeds because a UTC stamp stands beside it.
    const Case cases[] = {
        {"PokerStars Hand #1: Badugi Limit ($1/$2) - 2024/01/01 12:00:00 ET", "2024-01-01T17:00:00Z"},
        {"PokerStars Hand #1: Badugi Limit ($1/$2) - 2024/07/01 12:00:00 ET", "2024-07-01T16:00:00Z"},
        {"x 2024/01/01 12:00:00 EST", "2024-01-01T17:00:00Z"},
        {"x 2024/01/01 12:00:00 EDT", "2024-01-01T16:00:00Z"},
        {"x 2024/07/01 12:00:00 CET", "2024-07-01T11:00:00Z"},
        {"x 2024/01/01 12:00:00 CEST", "2024-01-01T10:00:00Z"},
        {"x 2024-01-01T1:02:03 UTC", "2024-01-01T01:02:03Z"},
        {"x 2024/01/01 0:30:00 CET", "2023-12-31T23:30:00Z"},
        {"x 2021/11/07 1:30:00 ET [2021/11/07 6:30:00 UTC]", "2021-11-07T06:30:00Z"},
        // The UTC stamp wins even before a later zoned one.
        {"x 2024/01/01 18:00:00 UTC [2024/01/01 12:00:00 ET]", "2024-01-01T18:00:00Z"},
        {"x 2020/01/01 0:00:00 CET [2019/12/31 18:00:00 ET]", "2019-12-31T23:00:00Z"},
        {"x 2011/07/04 21:56:59 WET [2011/07/04 16:56:59 ET]", "2011-07-04T20:56:59Z"},
        {"x 2024/01/01 12:00:00 ET)", "2024-01-01T17:00:00Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(stars_timestamp(c.header), c.expected) << c.header;
}

TEST(StarsTimestamp, RefusesMissingZonesAndImpossibleTimes) {
    const std::string no_zone =
        "PokerStars timestamp needs an explicit supported timezone (UTC/ET/EST/EDT/CET/CEST)";
    const std::string invalid = "PokerStars header timestamp is not a valid date and time";
    struct Case {
        const char* header;
        std::string message;
    };
    // The first failing step decides the message. A time without seconds is not seen as a stamp at
    // all, while a full stamp with a missing, lower-case, unknown or run-on zone asks for a
    // supported one. At 2:30 on 2021/03/14 the New York clock had jumped from 2:00 to 3:00, and
    // 1:30 on 2021/11/07 came twice, so neither names a single instant. The last case is a
    // possible wall time, but an hour earlier it falls before year 1, so the converted result is
    // refused too.
    const Case cases[] = {
        {"PokerStars Hand #1: Badugi Limit ($1/$2)", "Header has no supported timestamp"},
        {"x 2024/01/01 12:00", "Header has no supported timestamp"},
        {"x 2024/01/01 12:00:00", no_zone},
        {"x 2024/01/01 12:00:00 UTCX", no_zone},
        {"x 2024/01/01 12:00:00 et", no_zone},
        {"x 2024/01/01 12:00:00 WET", no_zone},
        {"x 2021/03/14 2:30:00 ET", "Nonexistent ET wall time; an explicit UTC timestamp is required"},
        {"x 2021/11/07 1:30:00 ET", "Ambiguous ET wall time; an explicit UTC timestamp is required"},
        {"x 2024/02/30 12:00:00 UTC", invalid},
        {"x 2023/02/29 12:00:00 UTC", invalid},
        {"x 2024/13/01 12:00:00 UTC", invalid},
        {"x 2024/01/01 24:00:00 UTC", invalid},
        {"x 2024/01/01 12:60:00 UTC", invalid},
        {"x 0000/01/01 12:00:00 UTC", invalid},
        {"x 0001/01/01 00:30:00 CET", invalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { stars_timestamp(c.header); }), c.message) << c.header;
    }
}

// One reader reads the New York stamps of hand after hand as each reads
// alone: on both sides of and close to the clock changes, from year to
// year, and after stamps that name no local time or two.
TEST(StarsTimestamp, ReaderReadsEachEtStampAsItReadsAlone) {
    // The order is part of the test. The stamps walk up to the March change, over the missing 2:30
    // and past it, then jump back to a date already read, and they treat the November change in a
    // similar way. On 1883/11/18 New York moved from local mean time to standard time near noon,
    // which makes an offset change of a few minutes instead of an hour. The remaining stamps cross
    // a New Year and touch the last four-digit year.
    const char* const stamps[] = {
        "2024/03/04 12:00:00", "2024/03/09 12:00:00", "2024/03/10 1:59:59", "2024/03/10 2:30:00",
        "2024/03/10 3:00:00",  "2024/03/04 12:00:00", "2024/07/01 12:00:00", "2024/11/02 12:00:00",
        "2024/11/03 1:30:00",  "2024/11/03 2:30:00",  "2024/11/01 23:00:00", "2024/11/05 12:00:00",
        "1883/11/18 12:03:00", "1883/11/18 12:10:00", "1883/11/18 11:50:00", "2024/03/06 12:00:00",
        "2023/12/31 23:59:59", "2024/01/01 0:00:00",  "9999/12/31 12:00:00", "2024/03/07 23:00:00",
    };
    // A single reader is shared by the whole loop on purpose. Made anew for each stamp, it could
    // not show that something kept from an earlier hand changes a later one, above all after a
    // stamp that was refused.
    qm::parser::StarsReader reader;
    for (const char* stamp : stamps) {
        const std::string header = std::string("PokerStars Hand #1: Badugi Limit ($1/$2) - ") + stamp + " ET";
        // The table line and two seats are needed because a hand without them is refused for
        // incomplete metadata, and that message would hide the result for the stamp.
        const std::string block = header + "\nTable 'T' 6-max Seat #1 is the button\nSeat 1: Alice ($10 in chips)"
                                           "\nSeat 2: Bob ($10 in chips)";
        // Both strings start empty in each round. When a reading throws, its string stays empty,
        // so for a refused stamp such as 2024/03/10 2:30:00 the values agree and the comparison of
        // the messages decides.
        std::string alone;
        const std::string alone_error = error_of([&] { alone = stars_timestamp(header); });
        std::string read;
        const std::string read_error = error_of([&] { read = reader.parse(block)["timestamp"].get<std::string>(); });
        // The error is compared as well as the value. Otherwise a stamp refused by one way of
        // reading and accepted by the other would show up as a bare difference from an empty
        // string, with no reason given.
        EXPECT_EQ(read_error, alone_error) << stamp;
        EXPECT_EQ(read, alone) << stamp;
    }
}

// ---------------------------------------------------------------------------
// Header lines

constexpr const char* STARS_TABLE_AND_SEATS =
    "\nTable 'T' 6-max Seat #1 is the button\nSeat 1: Alice ($10 in chips)\nSeat 2: Bob ($10 in chips)";

// The blinds depend on the betting structure. In no-limit and pot-limit headers the printed pair
// is the blinds. In limit headers the pair is the two bet sizes, so the big blind is the first
// number and the small blind is half of it.
TEST(StarsHeader, ReadsCurrencyScaleBettingAndStakes) {
    struct Case {
        const char* game;
        const char* variant;
        const char* currency;
        int64_t scale;
        const char* betting;
        int64_t small_blind;
        int64_t big_blind;
    };
    // Half a bet is rounded down: $0.25/$0.50 limit gives 25 and 12. A currency code beats the
    // sign, so $ with CAD is CAD, and a $ or no code at all decides between USD and PLAY. Play
    // money and tournament chips have scale 1, and the dollar buy-in in the tournament header does
    // not turn its chips into cents. A header without stakes is accepted, and both blinds are then
    // 0.
    const Case cases[] = {
        {"Triple Draw 2-7 Lowball Limit ($0.10/$0.20 USD)", "deuce_triple", "USD", 100, "limit", 5, 10},
        {"Triple Draw 2-7 Lowball Limit ($0.25/$0.50 USD)", "deuce_triple", "USD", 100, "limit", 12, 25},
        {"5 Card Draw No Limit ($0.05/$0.10 USD)", "five_card_draw", "USD", 100, "no_limit", 5, 10},
        {"Badugi Pot Limit (\u20ac0.05/\u20ac0.10)", "badugi", "EUR", 100, "pot_limit", 5, 10},
        {"Badugi Fixed Limit (\u00a31/\u00a32)", "badugi", "GBP", 100, "limit", 50, 100},
        {"Badugi Limit ($1/$2 CAD)", "badugi", "CAD", 100, "limit", 50, 100},
        {"Badugi Limit ($1/$2)", "badugi", "USD", 100, "limit", 50, 100},
        {"Badugi Limit (10/20)", "badugi", "PLAY", 1, "limit", 5, 10},
        {"Badugi Limit", "badugi", "PLAY", 1, "limit", 0, 0},
        {"Tournament #123, $1+$0.10 USD Badugi Limit - Level I (10/20)", "badugi", "CHIPS", 1, "limit", 5, 10},
        {"Single Draw 2-7 Lowball No Limit ($0.02/$0.05 USD)", "deuce_single", "USD", 100, "no_limit", 2, 5},
    };
    for (const Case& c : cases) {
        const std::string text =
            std::string("PokerStars Hand #1: ") + c.game + " - 2024/01/01 12:00:00 ET" + STARS_TABLE_AND_SEATS;
        const json hand = parse_stars(text);
        EXPECT_EQ(hand["variant"], c.variant) << c.game;
        EXPECT_EQ(hand["currency"], c.currency) << c.game;
        EXPECT_EQ(hand["unit_scale"], c.scale) << c.game;
        EXPECT_EQ(hand["betting"], c.betting) << c.game;
        EXPECT_EQ(hand["small_blind"], c.small_blind) << c.game;
        EXPECT_EQ(hand["big_blind"], c.big_blind) << c.game;
        // Checks that the seat lines use the scale found in the header. The seat text is the same
        // $10 in each case, which becomes 1000 at scale 100 and 10 at scale 1, so the expected
        // value is computed instead of being written as one number.
        EXPECT_EQ(hand["players"][1]["stack"], money("$10", c.scale)) << c.game;
    }
}

TEST(StarsHeader, RefusesUnsupportedHeadersInOrder) {
    const std::string stamp = " - 2024/01/01 12:00:00 ET";
    struct Case {
        std::string header;
        std::string message;
    };
    // Each header has the same valid stamp, so the refusal comes from the part that differs. The
    // game families without draws get their own message ahead of the general one about an unknown
    // variant, whichever apostrophe or letter case the name uses. The variant message repeats
    // everything after the colon, including the leading space, which is why two spaces stand in
    // the expected text. The NL case has a known variant but none of the accepted words for the
    // betting structure.
    const Case cases[] = {
        {"PokerStars Hand 1: Badugi Limit" + stamp, "Unsupported PokerStars header"},
        {"Full Tilt Poker Game #1: Badugi Limit" + stamp, "Unsupported PokerStars header"},
        {"PokerStars Hand #1: Hold'em No Limit ($0.01/$0.02 USD)" + stamp, "Only draw-game histories are supported"},
        {"PokerStars Hand #1: HOLDEM No Limit" + stamp, "Only draw-game histories are supported"},
        {"PokerStars Hand #1: Hold\u2019em No Limit" + stamp, "Only draw-game histories are supported"},
        {"PokerStars Hand #1: Omaha Pot Limit" + stamp, "Only draw-game histories are supported"},
        {"PokerStars Hand #1: 7 Card Stud Limit" + stamp, "Only draw-game histories are supported"},
        {"PokerStars Hand #1: Razz Limit" + stamp, "Only draw-game histories are supported"},
        {"PokerStars Hand #1: Foo Limit ($0.10/$0.20 USD)" + stamp,
         "Unsupported or ambiguous draw variant:  Foo Limit ($0.10/$0.20 USD)" + stamp},
        {"PokerStars Hand #1: NL 2-7 Single Draw ($0.10/$0.20 USD)" + stamp,
         "Header has no supported betting structure"},
        {"PokerStars Hand #1: Badugi Limit ($1,50/$3)" + stamp, "Invalid monetary amount '$1,50'"},
    };
    for (const Case& c : cases) {
        // The table and two seats complete the hand, so nothing but the header is left to be
        // refused.
        EXPECT_EQ(error_of([&] { parse_stars(c.header + STARS_TABLE_AND_SEATS); }), c.message) << c.header;
    }
}

// ---------------------------------------------------------------------------
// Line forms. Every case continues this hand at line 6.

constexpr const char* LIMIT_HEADER =
    "PokerStars Hand #100: Triple Draw 2-7 Lowball Limit ($0.10/$0.20 USD) - 2024/01/01 12:00:00 ET";
// This game has one draw, while LIMIT_HEADER names a game with three. Cases choose it when a
// discard ahead of any draw marker should open the draw round, or when the printed blinds must be
// taken as they stand.
constexpr const char* NO_LIMIT_HEADER =
    "PokerStars Hand #100: 5 Card Draw No Limit ($0.05/$0.10 USD) - 2024/01/01 12:00:00 ET";
// USD keeps the amounts in cents, but no stakes are given, so the nominal blinds are 0. Cases use
// it to reach the state in which the price of the street is still unknown.
constexpr const char* NO_STAKES_HEADER = "PokerStars Hand #100: Badugi Limit USD - 2024/01/01 12:00:00 ET";

std::string hand_text(const std::string& header, const std::vector<std::string>& body) {
    std::string text = header +
                       "\nTable 'Alpha' 6-max Seat #1 is the button"
                       "\nSeat 1: Alice ($10 in chips)"
                       "\nSeat 2: Bob ($10 in chips)"
                       "\nSeat 3: Carol ($0.30 in chips) is sitting out";
    for (const std::string& line : body) text += "\n" + line;
    return text;
}

// The header comes last and has a default, so a case names one when it needs a different game or
// different stakes.
struct EventCase {
    std::vector<std::string> body;
    const char* events;  // the expected events as JSON
    std::string header = LIMIT_HEADER;
};

// The amount of an event is what the player adds, not the level reached. After a call of 10, a
// raise to 20 is recorded with amount 10 and raise_to 20, while a player with nothing in yet gets
// amount 20 for the same raise. Small and big blinds are live; antes and dead blinds are marked
// dead.
TEST(StarsLines, RecordTheirEvents) {
    // A combined post of $0.15 becomes two events on the same source line, a live big blind of 10
    // and a dead blind of 5, and both keep the original wording in source_post_type. In a one-draw
    // game the first discard without a marker creates a phase event with that discard's own line
    // number and an inferred_from note. A marker that follows later is still recorded, with the
    // phase staying at 1. Two bracket groups on a deal line are joined into one holding, and 10h
    // is written as Th.
    const EventCase cases[] = {
        {{"Bob: posts small blind $0.05", "Alice: posts the ante $0.02", "Carol: posts ante $0.01 and is all-in",
          "Alice: posts dead blind $0.05"},
         R"([{"kind":"post","phase":0,"source_line":6,"actor":"Bob","amount":5,"post_type":"small blind","dead":false},
             {"kind":"post","phase":0,"source_line":7,"actor":"Alice","amount":2,"post_type":"the ante","dead":true},
             {"kind":"post","phase":0,"source_line":8,"actor":"Carol","amount":1,"post_type":"ante","dead":true},
             {"kind":"post","phase":0,"source_line":9,"actor":"Alice","amount":5,"post_type":"dead blind","dead":true}])"},
        {{"Alice: posts big blind $0.10", "Bob: calls $0.10 and is all-in", "Bob: raises $0.10 to $0.20",
          "Alice: calls $0.10", "Alice: checks"},
         R"([{"kind":"post","phase":0,"source_line":6,"actor":"Alice","amount":10,"post_type":"big blind","dead":false},
             {"kind":"call","phase":0,"source_line":7,"actor":"Bob","amount":10},
             {"kind":"raise","phase":0,"source_line":8,"actor":"Bob","amount":10,"raise_to":20},
             {"kind":"call","phase":0,"source_line":9,"actor":"Alice","amount":10},
             {"kind":"check","phase":0,"source_line":10,"actor":"Alice"}])"},
        // A sitting-out player's fold is automatic until the player acts or returns.
        {{"Carol: folds [Ah]"},
         R"([{"kind":"fold","phase":0,"source_line":6,"actor":"Carol","automatic":true,"reason":"sitting_out"}])"},
        {{"Carol: checks", "Carol: folds"},
         R"([{"kind":"check","phase":0,"source_line":6,"actor":"Carol"},
             {"kind":"fold","phase":0,"source_line":7,"actor":"Carol"}])"},
        {{"Carol has returned", "Carol: folds"}, R"([{"kind":"fold","phase":0,"source_line":7,"actor":"Carol"}])"},
        {{"Carol: has returned", "Alice: folds"}, R"([{"kind":"fold","phase":0,"source_line":7,"actor":"Alice"}])"},
        {{"Dealt to Alice [2c 3d 4h] [5s 7c]"},
         R"([{"kind":"deal","phase":0,"source_line":6,"actor":"Alice","cards":["2c","3d","4h","5s","7c"]}])"},
        {{"Dealt to Bob [10h  2C] [5s]"},
         R"([{"kind":"deal","phase":0,"source_line":6,"actor":"Bob","cards":["Th","2c","5s"]}])"},
        {{"*** FIRST DRAW ***", "Alice: discards 2 cards [Kc Qd]", "Bob: discards 1 card", "Bob: stands pat",
          "Alice: stands pat on [2c 3d 4h 5s 7c]", "Bob: stands pat [2c]", "*** SECOND DRAW ***", "*** THIRD DRAW ***",
          "*** second draw ***"},
         R"([{"kind":"phase","phase":1,"source_line":6},
             {"kind":"draw","phase":1,"source_line":7,"actor":"Alice","draw_count":2,"discard_cards":["Kc","Qd"]},
             {"kind":"draw","phase":1,"source_line":8,"actor":"Bob","draw_count":1},
             {"kind":"draw","phase":1,"source_line":9,"actor":"Bob","draw_count":0},
             {"kind":"draw","phase":1,"source_line":10,"actor":"Alice","draw_count":0,"cards":["2c","3d","4h","5s","7c"]},
             {"kind":"draw","phase":1,"source_line":11,"actor":"Bob","draw_count":0,"cards":["2c"]},
             {"kind":"phase","phase":2,"source_line":12},
             {"kind":"phase","phase":3,"source_line":13},
             {"kind":"phase","phase":2,"source_line":14}])"},
        // Three draws: no implicit draw round.
        {{"Alice: discards 1 card"}, R"([{"kind":"draw","phase":0,"source_line":6,"actor":"Alice","draw_count":1}])"},
        {{"Alice: discards 1 card", "Bob: stands pat", "*** DRAW ***"},
         R"([{"kind":"phase","phase":1,"source_line":6,"inferred_from":"first_recorded_draw_action"},
             {"kind":"draw","phase":1,"source_line":6,"actor":"Alice","draw_count":1},
             {"kind":"draw","phase":1,"source_line":7,"actor":"Bob","draw_count":0},
             {"kind":"phase","phase":1,"source_line":8}])",
         NO_LIMIT_HEADER},
        {{"Uncalled bet ($0.10) returned to Alice", "Bob collected $0.40 from side pot-2",
          "Alice collected $1 from main pot", "Alice: shows [Ah Kd] (a pair)"},
         R"([{"kind":"return","phase":0,"source_line":6,"actor":"Alice","amount":10},
             {"kind":"collect","phase":0,"source_line":7,"actor":"Bob","amount":40},
             {"kind":"collect","phase":0,"source_line":8,"actor":"Alice","amount":100},
             {"kind":"show","phase":0,"source_line":9,"actor":"Alice","cards":["Ah","Kd"]}])"},
        // Chatter, seat changes and connection notices carry nothing.
        {{"", "Alice: doesn't show hand", "Alice: mucks hand", "Bob: is disconnected", "Alice: said, \"gl\"",
          "Dave joins the table at seat #4", "Eve: sits out", "Eve leaves the table", "Eve said, \"hi: all\"",
          "Eve has timed out while disconnected", "Eve finished the tournament in 3rd place and received $5",
          "Seat 5: Dave (moved from another table into small blind)",
          "Seat 6: Gil (1500 in chips) out of hand (moved from another table into big blind)",
          "Frank was removed from the table for failing to post", "Bob: will be allowed to play after the button",
          "Table 'Alpha' 6-max Seat #1 is the button"},
         "[]"},
        // A bet opens an unknown street price.
        {{"Alice: bets $0.10", "Bob: raises $0.10 to $0.20"},
         R"([{"kind":"bet","phase":0,"source_line":6,"actor":"Alice","amount":10},
             {"kind":"raise","phase":0,"source_line":7,"actor":"Bob","amount":20,"raise_to":20}])",
         NO_STAKES_HEADER},
        // A short big blind is not checked against the known street price.
        {{"Carol: posts big blind $0.05 and is all-in", "Alice: raises $0.10 to $0.20"},
         R"([{"kind":"post","phase":0,"source_line":6,"actor":"Carol","amount":5,"post_type":"big blind","dead":false},
             {"kind":"raise","phase":0,"source_line":7,"actor":"Alice","amount":20,"raise_to":20}])"},
        // Players without chips left do not keep the street price up.
        {{"Carol: posts big blind $0.30 and is all-in", "Alice: folds", "Bob: raises $0.70 to $1"},
         R"([{"kind":"post","phase":0,"source_line":6,"actor":"Carol","amount":30,"post_type":"big blind","dead":false},
             {"kind":"fold","phase":0,"source_line":7,"actor":"Alice"},
             {"kind":"raise","phase":0,"source_line":8,"actor":"Bob","amount":100,"raise_to":100}])",
         "PokerStars Hand #100: 5 Card Draw No Limit ($0.50/$1 USD) - 2024/01/01 12:00:00 ET"},
        {{"Bob: posts small & big blinds $0.15"},
         R"([{"kind":"post","phase":0,"source_line":6,"actor":"Bob","amount":10,"post_type":"big blind","dead":false,
              "source_post_type":"small & big blinds"},
             {"kind":"post","phase":0,"source_line":6,"actor":"Bob","amount":5,"post_type":"dead blind","dead":true,
              "source_post_type":"small & big blinds"}])"},
        // Fixed limit: a full small blind below the header's half bet sets the pair.
        {{"Alice: posts small blind $0.04", "Bob: posts small & big blinds $0.14"},
         R"([{"kind":"post","phase":0,"source_line":6,"actor":"Alice","amount":4,"post_type":"small blind","dead":false},
             {"kind":"post","phase":0,"source_line":7,"actor":"Bob","amount":10,"post_type":"big blind","dead":false,
              "source_post_type":"small & big blinds"},
             {"kind":"post","phase":0,"source_line":7,"actor":"Bob","amount":4,"post_type":"dead blind","dead":true,
              "source_post_type":"small & big blinds"}])"},
        // A summary award without a recorded collection becomes one, at the end.
        {{"*** FIRST DRAW ***", "Bob: folds", "*** SUMMARY ***", "Total pot $1.50 | Rake $0",
          "Seat 1: Alice (button) collected ($1.50)", "Seat 2: Bob folded on the 1st Draw"},
         R"([{"kind":"phase","phase":1,"source_line":6},
             {"kind":"fold","phase":1,"source_line":7,"actor":"Bob"},
             {"kind":"collect","phase":1,"source_line":10,"actor":"Alice","amount":150}])"},
    };
    for (const EventCase& c : cases) {
        const std::string text = hand_text(c.header, c.body);
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its
        // own, and the result is needed afterwards.
        json hand;
        ASSERT_NO_THROW(hand = parse_stars(text)) << text;
        // The whole array is compared, so an extra event, a missing one or an unexpected key fails
        // the case. The order of events matters; the order of keys inside an object does not.
        EXPECT_EQ(hand["events"], json::parse(c.events)) << text;
    }
}

// The hero is taken from a deal before the first draw. Bob's cards come at phase 0 and make him
// the hero, and the later deal to Alice does not replace him.
TEST(StarsLines, DealerMessagesAndHeroAreRecorded) {
    const json hand = parse_stars(hand_text(
        LIMIT_HEADER, {"Betting is capped", "Dealt to Bob [2c 3c 4c 5c 7d]", "*** FIRST DRAW ***",
                       "Dealt to Alice [2d 3d 4d 5d 7h]", "The deck is reshuffled",
                       "Alice wins the tournament and receives $10.00 - congratulations!"}));
    EXPECT_EQ(hand["hero"], "Bob");
    EXPECT_EQ(hand["source_messages"], json::parse(R"([
        {"kind":"betting_capped","phase":0,"source_line":6},
        {"kind":"deck_reshuffled","phase":1,"source_line":10},
        {"kind":"tournament_finished","phase":1,"source_line":11}])"));
    // No summary with a total pot was read, so the hand is kept but marked incomplete, even though
    // a line says that the tournament was won.
    EXPECT_FALSE(hand["complete"].get<bool>());

    // Here the one deal comes after the draw marker, which is too late to name a hero. The hero
    // key is then present and null and the rake is present and 0, while source_messages and
    // reported_total are left out altogether. Readers of the JSON have to handle these two forms
    // of absence differently.
    const json quiet = parse_stars(hand_text(LIMIT_HEADER, {"*** FIRST DRAW ***", "Dealt to Bob [2c 3c 4c 5c 7d]"}));
    EXPECT_TRUE(quiet["hero"].is_null());
    EXPECT_FALSE(quiet.contains("source_messages"));
    EXPECT_FALSE(quiet.contains("reported_total"));
    EXPECT_EQ(quiet["rake"], 0);
}

// A summary heading is not enough for a complete hand; the total pot line is what counts. In the
// second hand the parts add up, 6 main plus 3 side plus 1 rake is 10, and the amounts are stored
// in cents as 1000 and 100.
TEST(StarsLines, SummaryWithoutTotalPotIsIncomplete) {
    const json partial = parse_stars(hand_text(LIMIT_HEADER, {"*** SUMMARY ***", "Seat 2: Bob folded"}));
    EXPECT_FALSE(partial["complete"].get<bool>());
    const json whole = parse_stars(
        hand_text(LIMIT_HEADER, {"*** SUMMARY ***", "Total pot $10 Main pot $6. Side pot $3. | Rake $1"}));
    EXPECT_TRUE(whole["complete"].get<bool>());
    EXPECT_EQ(whole["reported_total"], 1000);
    EXPECT_EQ(whole["rake"], 100);
}

// The message is the full expected text. It usually begins with the line of the text that was
// refused, but errors about a malformed amount or a bad card carry no line number.
struct ErrorCase {
    std::vector<std::string> body;
    std::string message;
    std::string header = LIMIT_HEADER;
};

// A raise has to agree with the money already in. With a big blind of 10 posted, a raise to 20
// must state an increment of 10, so $0.05 is refused, and the player who posted that 10 cannot
// raise to 5. With no known price, an increment cannot be checked and the hand fails instead of
// being guessed.
TEST(StarsLines, FailTheHandWithTheirMessage) {
    // Pot parts have to add up and stand in order: main 6, side 4 and rake 1 make 11 against a
    // total of 10, while side 6, main 3 and rake 1 do make 10 but are refused because the main pot
    // must come first. A combined post must equal the nominal pair, 5 plus 10 here, so $0.20
    // fails. A small blind of 4 is a conflict under the no-limit header, whose blinds are fixed by
    // its stakes, although the limit header allows it to set the pair.
    const ErrorCase cases[] = {
        {{"Hand cancelled"}, "Line 6: cancelled hand has no completed result"},
        {{"", "Hand cancelled"}, "Line 7: cancelled hand has no completed result"},
        {{"Seat 4: Bob ($5 in chips)"}, "Line 6: duplicate player Bob"},
        {{"Table 'Alpha' 9-max Seat #1 is the button"}, "Line 6: conflicting table/seat metadata"},
        {{"Table 'Alpha' 6-max Seat #2 is the button"}, "Line 6: conflicting table/seat metadata"},
        {{"Table 'Beta' 6-max Seat #1 is the button"}, "Line 6: conflicting table/seat metadata"},
        {{"Table 'Alpha' 6-max 9-max Seat #1 is the button"}, "Line 6: conflicting table capacity evidence"},
        {{"*** FLOP *** [2c 3c 4c]"}, "Line 6: unsupported section *** FLOP *** [2c 3c 4c]"},
        {{"Total pot $1 | Rake $0"}, "Line 6: total pot appears before the summary section"},
        {{"*** SUMMARY ***", "Total pot $10 | Rake $0 | Jackpot $1"},
         "Line 7: unsupported or incomplete total pot/rake summary"},
        {{"*** SUMMARY ***", "Total pot $10"}, "Line 7: unsupported or incomplete total pot/rake summary"},
        {{"*** SUMMARY ***", "Total pot $10 Main pot $10 | Rake $0"},
         "Line 7: unsupported or incomplete total pot/rake summary"},
        {{"*** SUMMARY ***", "Total pot $1 | Rake $0", "Total pot $1 | Rake $0"},
         "Line 8: duplicate summary total pot"},
        {{"*** SUMMARY ***", "*** SUMMARY ***"}, "Line 7: duplicate summary section"},
        {{"*** SUMMARY ***", "Total pot $10 Main pot $6. Side pot $4. | Rake $1"},
         "Line 7: main/side-pot summary does not match the recorded total"},
        {{"*** SUMMARY ***", "Total pot $10 Side pot $6. Main pot $3. | Rake $1"},
         "Line 7: main/side-pot summary does not match the recorded total"},
        {{"*** SUMMARY ***", "Total pot $10 Main pot $6. Main pot $3. | Rake $1"},
         "Line 7: main/side-pot summary does not match the recorded total"},
        {{"*** SUMMARY ***", "Seat 4: Dave ($1 in chips)"}, "Line 7: summary player is not seated"},
        {{"*** SUMMARY ***", "Seat 2: Alice folded"}, "Line 7: summary seat does not match the seated player"},
        {{"*** SUMMARY ***", "Seat 1: Alice folded", "Seat 1: Alice folded"}, "Line 8: duplicate summary seat 1"},
        {{"*** SUMMARY ***", "Seat 1: Alice won ($1) and collected ($1)"},
         "Line 7: multiple awards in one summary seat are unsupported"},
        {{"*** SUMMARY ***", "Board [2c 3c 4c]"}, "Line 7: unsupported summary Board [2c 3c 4c]"},
        {{"*** SUMMARY ***", "Hand was run twice"}, "Line 7: unsupported summary Hand was run twice"},
        {{"*** SUMMARY ***", "Dealt to Alice [2c]"}, "Line 7: unrecognized summary line: Dealt to Alice [2c]"},
        {{"Dealt to Dave [2c 3d]"}, "Line 6: action by unseated player 'Dave'"},
        {{"Dave collected $1 from pot"}, "Line 6: action by unseated player 'Dave'"},
        {{"Uncalled bet ($1) returned to Dave"}, "Line 6: action by unseated player 'Dave'"},
        {{"Alice: dances"}, "Line 6: unrecognized player action: Alice: dances"},
        {{"Alice: bets $1 now"}, "Line 6: unrecognized player action: Alice: bets $1 now"},
        {{"Dave: posts small blind $0.05"}, "Line 6: unrecognized line: Dave: posts small blind $0.05"},
        {{"Something odd"}, "Line 6: unrecognized line: Something odd"},
        {{"Alice: posts big blind $0.10", "Bob: raises $0.05 to $0.20"},
         "Line 7: raise increment does not match prior street price"},
        {{"Alice: posts big blind $0.10", "Alice: raises $0.10 to $0.05"}, "Line 7: raise-to below prior contribution"},
        {{"Alice: raises $0 to $0.20"}, "Line 6: raise increment must be positive"},
        {{"Alice: raises $0.10 to $0.20"}, "Line 6: prior street price unavailable for raise increment",
         NO_STAKES_HEADER},
        {{"Alice: posts big blind $0.20"}, "Line 6: full big blind conflicts with independently known prior street price"},
        {{"Alice: calls $1,50"}, "Invalid monetary amount '$1,50'"},
        {{"Alice: calls $0.105"}, "Amount has unsupported precision: $0.105"},
        {{"Dealt to Alice [2c 2c]"}, "Duplicate card in holding"},
        {{"Dealt to Alice [1h]"}, "Illegal card: '1h'"},
        // Combined missed blinds.
        {{"*** DEALING HANDS ***", "Bob: posts small & big blinds $0.15"},
         "Line 7: combined missed blinds must be a single forced post before dealing or betting"},
        {{"Alice: checks", "Bob: posts small & big blinds $0.15"},
         "Line 7: combined missed blinds must be a single forced post before dealing or betting"},
        {{"Alice: posts small blind $0.05", "Alice: posts small blind $0.05", "Bob: posts small & big blinds $0.15"},
         "Line 8: combined missed blinds must be a single forced post before dealing or betting"},
        {{"Bob: posts dead blind $0.05", "Bob: posts small & big blinds $0.15"},
         "Line 7: combined missed blinds must be a single forced post before dealing or betting"},
        {{"Bob: posts small & big blinds $0.20"},
         "Line 6: combined missed-blind amount must equal the full nominal small plus big blind; short "
         "allocations are unsupported"},
        {{"Alice: posts small blind $0.05", "Bob: posts small blind $0.02", "Carol: posts small & big blinds $0.15"},
         "Line 8: conflicting ordinary blinds for a combined missed-blind post"},
        {{"Alice: posts small blind $0.04", "Bob: posts small & big blinds $0.15"},
         "Line 7: ordinary blinds conflict with combined missed-blind header stakes", NO_LIMIT_HEADER},
        {{"Alice: posts small blind $0.05", "Bob: posts small & big blinds $0.15"},
         "Line 7: combined missed blinds need unambiguous positive nominal small and big blinds", NO_STAKES_HEADER},
        {{"Alice: posts small blind $0", "Bob: posts small & big blinds $0.15"},
         "Line 7: combined missed blinds need positive unmarked ordinary blind posts"},
        {{"Alice: posts small blind $0.08 and is all-in", "Bob: posts small & big blinds $0.15"},
         "Line 7: ordinary blind exceeds combined missed-blind nominal allocation"},
        {{"Alice: posts small blind $0.05", "Bob: posts small & big blinds $0.15", "Alice: posts big blind $0.10"},
         "Line 8: ordinary blind conflicts with the combined missed-blind forced-post prefix"},
        {{"Bob: posts small & big blinds $0.15", "Bob: posts dead blind $0.05"},
         "Line 7: ordinary blind conflicts with the combined missed-blind forced-post prefix"},
        // Checks after the last line.
        {{"Alice: folds", "*** SUMMARY ***", "Seat 1: Alice (button) won ($1)"},
         "Line 8: summary award conflicts with a recorded fold"},
        {{"*** SUMMARY ***", "Seat 1: Alice (button) folded before the Draw won ($1)"},
         "Line 7: summary award conflicts with a recorded fold"},
        {{"*** SUMMARY ***", "Seat 1: Alice collected ($1) and lost"},
         "Line 7: summary award conflicts with final lost outcome"},
        {{"Alice collected $0.40 from pot", "*** SUMMARY ***", "Seat 1: Alice collected ($0.50)"},
         "Line 8: summary award does not match recorded collections"},
        {{"Bob collected $0.40 from pot", "*** SUMMARY ***", "Seat 2: Bob (big blind) folded before the Draw"},
         "Line 8: summary folded outcome conflicts with recorded collections"},
        {{"Bob collected $0.40 from pot", "*** SUMMARY ***", "Seat 2: Bob showed [2c 3c] and lost with junk"},
         "Line 8: summary lost outcome conflicts with recorded collections"},
    };
    for (const ErrorCase& c : cases) {
        const std::string text = hand_text(c.header, c.body);
        // An exact match also pins which check fires first when a text breaks several rules, so
        // reordering checks in the parser can fail cases here although the hand is still refused.
        EXPECT_EQ(error_of([&] { parse_stars(text); }), c.message) << text;
    }
}

TEST(StarsLines, SummaryOutcomesThatAreNotConflicts) {
    // "lost" inside another word, a muck and a zero award are no conflicts.
    const json hand = parse_stars(hand_text(
        LIMIT_HEADER, {"Bob collected $0.40 from pot", "*** SUMMARY ***", "Seat 2: Bob (big blind) mucked [2c 3c]",
                       "Seat 1: Alice (button) showed [2d] and lostx", "Seat 3: Carol collected ($0)"}));
    // Carol has no recorded collection, so her summary award becomes a collect event even with
    // amount 0. It is looked for at the back because awards taken from the summary are added after
    // the events of the play, with the line number of the seat line, here 10.
    EXPECT_EQ(hand["events"].back(), json::parse(R"({"kind":"collect","phase":0,"source_line":10,
        "actor":"Carol","amount":0})"));
}

TEST(StarsLines, MetadataMustNameATableAndTwoPlayers) {
    // Copied into a std::string because the constant is a plain character pointer, which cannot be
    // joined to a literal with +.
    const std::string header = LIMIT_HEADER;
    EXPECT_EQ(error_of([&] { parse_stars(header + "\nSeat 1: Alice ($1 in chips)\nSeat 2: Bob ($1 in chips)"); }),
              "Incomplete table/seat metadata");
    EXPECT_EQ(error_of([&] {
                  parse_stars(header + "\nTable 'T' Seat #1 is the button\nSeat 1: Alice ($1 in chips)");
              }),
              "Incomplete table/seat metadata");
    // The table name runs to the last quote before the seat text, so the apostrophe in O'Neil
    // stays in it. In the same way the stack is read from the final bracket, which leaves (D) as
    // part of the name. Without a "6-max" style token the capacity is unknown, and max_seats is
    // left out.
    const json hand =
        parse_stars(header + "\nTable 'O'Neil' Seat #2 is the button\nSeat 1: A B ($1 in chips)\nSeat 2: C (D) ($1 in chips)");
    EXPECT_EQ(hand["table_name"], "O'Neil");
    EXPECT_EQ(hand["button_seat"], 2);
    EXPECT_FALSE(hand.contains("max_seats"));
    // The raw string needs its own delimiter J because the name "C (D)" contains a closing bracket
    // followed by a quote, which would end a plain raw string in the middle of the JSON.
    EXPECT_EQ(hand["players"], json::parse(R"J([
        {"name":"A B","seat":1,"stack":100,"sitting_out":false},
        {"name":"C (D)","seat":2,"stack":100,"sitting_out":false}])J"));
}

TEST(StarsLines, LinesAreCountedAtEveryLineBreak) {
    // CR LF, CR, LINE SEPARATOR, NEL and FF each end a line; blank lines
    // count, and surrounding white space is trimmed.
    const std::string text = std::string(LIMIT_HEADER) +
                             "\r\nTable 'T' 6-max Seat #1 is the button"
                             "\rSeat 1: Alice ($1 in chips)"
                             "\u2028Seat 2: Bob ($1 in chips)"
                             "\u0085\x0c \t Alice: checks\u00a0";
    const json hand = parse_stars(text);
    EXPECT_EQ(hand["events"], json::parse(R"([{"kind":"check","phase":0,"source_line":6,"actor":"Alice"}])"));
    // Splitting and trimming work on what is read and not on what is kept: the raw text comes back
    // byte for byte, with its mixed line breaks and the trailing no-break space.
    EXPECT_EQ(hand["_raw_text"], text);
}

TEST(StarsLines, LongestSeatedNameWins) {
    // One name is the start of the other, up to and including the colon. If Al were tried first,
    // "Al: x: checks" would be read as Al doing the unknown action "x: checks" and the hand would
    // fail. The summary seat needs the same rule, since "Al: x folded" has to belong to the player
    // in seat 2.
    const std::string text = std::string(LIMIT_HEADER) +
                             "\nTable 'T' 6-max Seat #1 is the button"
                             "\nSeat 1: Al ($1 in chips)"
                             "\nSeat 2: Al: x ($1 in chips)"
                             "\nAl: x: checks"
                             "\nAl: checks"
                             "\n*** SUMMARY ***"
                             "\nSeat 2: Al: x folded";
    const json hand = parse_stars(text);
    EXPECT_EQ(hand["events"], json::parse(R"([
        {"kind":"check","phase":0,"source_line":5,"actor":"Al: x"},
        {"kind":"check","phase":0,"source_line":6,"actor":"Al"}])"));
}

// Small tables compare names one by one, large ones look them up: both
// choose the same players for actions, deals, returns and summary seats.
TEST(StarsLines, NamesResolveAlikeAtSmallAndLargeTables) {
    // The two rounds have 4 and 24 players, enough of a difference to put them on either side of
    // the change from comparing to looking up. The names Al and Bo are prefixes of other names in
    // both rounds.
    for (const int extra : {0, 20}) {
        std::string text = std::string(LIMIT_HEADER) +
                           "\nTable 'T' 6-max Seat #1 is the button"
                           "\nSeat 1: Al ($1 in chips)"
                           "\nSeat 2: Al: x ($1 in chips)"
                           "\nSeat 3: Bo ($1 in chips)"
                           "\nSeat 4: Bo b ($1 in chips)";
        // The extra seats start at 10, so they do not collide with seats 1 to 4 and they leave
        // seat 9 free for the unseated player tried at the end. They stand before the action and
        // move all later line numbers down by their count.
        for (int i = 0; i < extra; ++i) {
            text += "\nSeat " + std::to_string(10 + i) + ": p" + std::to_string(i) + " ($1 in chips)";
        }
        text +=
            "\nAl: x: checks"
            "\nAl: checks"
            "\nDealt to Bo b [2c 3d]"
            "\nBo: bets $0.10"
            "\nUncalled bet ($0.10) returned to Bo"
            "\n*** SUMMARY ***"
            "\nSeat 2: Al: x folded"
            "\nSeat 4: Bo b mucked"
            "\nSeat 3: Bo collected ($0)";
        const json hand = parse_stars(text);
        std::vector<std::string> actors;
        // Reading the actor of each event works because the text has no draw marker: a phase event
        // has no actor, and [] on a const json object requires the key to exist.
        for (const json& event : hand["events"]) actors.push_back(event["actor"]);
        // Six events are expected: two checks, the deal, the bet, the return and the collection of
        // 0 taken from Bo's summary seat. The summary lines for Al: x and Bo b add no event, but
        // they would fail the hand if their names were matched to the wrong seat.
        EXPECT_EQ(actors, (std::vector<std::string>{"Al: x", "Al", "Bo b", "Bo", "Bo", "Bo"})) << extra;
        EXPECT_EQ(hand["players"].size(), 4u + static_cast<size_t>(extra));
        EXPECT_EQ(error_of([&] { parse_stars(text + "\nSeat 9: Cy lost"); }), "Line " +
                      std::to_string(16 + extra) + ": summary player is not seated")
            << extra;
    }
}

// ---------------------------------------------------------------------------
// Whole hands

std::string own_fixture(const char* name) {
    return std::string(qm::core::trim(read_file(std::filesystem::path(QM_TEST_FIXTURES) / "stars" / name)));
}

TEST(StarsHands, TripleDrawHandFieldByField) {
    const std::string block = own_fixture("triple_draw_hand.txt");
    const json hand = parse_stars(block);
    // The money can be followed through the events. Hero posts 5 and adds 15 to reach 20, and
    // Villain One adds 10 to the big blind of 10, which makes 40. The street after the first draw
    // adds 40 and the next one another 40, giving 120. The last bet of 20 is returned, so it does
    // not count, and the 120 splits into 114 collected and 6 rake.
    json expected = json::parse(R"({
      "schema_version": 1, "hand_id": "200000001", "room": "PokerStars", "variant": "deuce_triple",
      "timestamp": "2024-03-06T01:15:00Z", "currency": "USD", "unit_scale": 100, "betting": "limit",
      "small_blind": 5, "big_blind": 10, "table_name": "Vega II", "button_seat": 3, "max_seats": 6,
      "hero": "Hero",
      "players": [
        {"name": "Hero", "seat": 1, "stack": 500, "sitting_out": false},
        {"name": "Villain One", "seat": 2, "stack": 450, "sitting_out": false},
        {"name": "Sleepy", "seat": 3, "stack": 300, "sitting_out": true}],
      "events": [
        {"kind":"post","phase":0,"source_line":6,"actor":"Hero","amount":5,"post_type":"small blind","dead":false},
        {"kind":"post","phase":0,"source_line":7,"actor":"Villain One","amount":10,"post_type":"big blind","dead":false},
        {"kind":"deal","phase":0,"source_line":9,"actor":"Hero","cards":["8s","Ts","8h","2s","3s"]},
        {"kind":"fold","phase":0,"source_line":10,"actor":"Sleepy","automatic":true,"reason":"sitting_out"},
        {"kind":"raise","phase":0,"source_line":11,"actor":"Hero","amount":15,"raise_to":20},
        {"kind":"call","phase":0,"source_line":12,"actor":"Villain One","amount":10},
        {"kind":"phase","phase":1,"source_line":13},
        {"kind":"draw","phase":1,"source_line":14,"actor":"Hero","draw_count":2,"discard_cards":["8h","Ts"]},
        {"kind":"deal","phase":1,"source_line":15,"actor":"Hero","cards":["8s","2s","3s","4d","7c"]},
        {"kind":"draw","phase":1,"source_line":16,"actor":"Villain One","draw_count":1},
        {"kind":"bet","phase":1,"source_line":17,"actor":"Hero","amount":10},
        {"kind":"raise","phase":1,"source_line":18,"actor":"Villain One","amount":20,"raise_to":20},
        {"kind":"call","phase":1,"source_line":19,"actor":"Hero","amount":10},
        {"kind":"phase","phase":2,"source_line":20},
        {"kind":"draw","phase":2,"source_line":21,"actor":"Hero","draw_count":0,"cards":["8s","2s","3s","4d","7c"]},
        {"kind":"draw","phase":2,"source_line":22,"actor":"Villain One","draw_count":1},
        {"kind":"bet","phase":2,"source_line":23,"actor":"Hero","amount":20},
        {"kind":"call","phase":2,"source_line":24,"actor":"Villain One","amount":20},
        {"kind":"phase","phase":3,"source_line":25},
        {"kind":"draw","phase":3,"source_line":26,"actor":"Hero","draw_count":0},
        {"kind":"draw","phase":3,"source_line":27,"actor":"Villain One","draw_count":0},
        {"kind":"bet","phase":3,"source_line":28,"actor":"Hero","amount":20},
        {"kind":"fold","phase":3,"source_line":29,"actor":"Villain One"},
        {"kind":"return","phase":3,"source_line":30,"actor":"Hero","amount":20},
        {"kind":"collect","phase":3,"source_line":31,"actor":"Hero","amount":114}],
      "rake": 6, "reported_total": 120, "complete": true
    })");
    // The parser returns its input under this key, so the expected object needs it as well. It is
    // taken from the block that was parsed, which avoids a second copy of the fixture in the
    // literal.
    expected["_raw_text"] = block;
    EXPECT_EQ(hand, expected);
}

TEST(StarsHands, PlayMoneySingleDrawHandFieldByField) {
    const std::string block = own_fixture("single_draw_play_hand.txt");
    const json hand = parse_stars(block);
    json expected = json::parse(R"({
      "schema_version": 1, "hand_id": "77", "room": "PokerStars", "variant": "five_card_draw",
      "timestamp": "2024-01-15T07:00:00Z", "currency": "PLAY", "unit_scale": 1, "betting": "no_limit",
      "small_blind": 10, "big_blind": 20, "table_name": "Play Table", "button_seat": 4, "hero": "Ben",
      "players": [
        {"name": "Ann", "seat": 1, "stack": 1500, "sitting_out": false},
        {"name": "Ben", "seat": 2, "stack": 2000, "sitting_out": false},
        {"name": "Cid", "seat": 4, "stack": 800, "sitting_out": false}],
      "events": [
        {"kind":"post","phase":0,"source_line":6,"actor":"Ann","amount":10,"post_type":"small blind","dead":false},
        {"kind":"post","phase":0,"source_line":7,"actor":"Ben","amount":20,"post_type":"big blind","dead":false},
        {"kind":"post","phase":0,"source_line":8,"actor":"Cid","amount":20,"post_type":"big blind","dead":false,
         "source_post_type":"small & big blinds"},
        {"kind":"post","phase":0,"source_line":8,"actor":"Cid","amount":10,"post_type":"dead blind","dead":true,
         "source_post_type":"small & big blinds"},
        {"kind":"deal","phase":0,"source_line":11,"actor":"Ben","cards":["Ah","Kh","Qh","Jh","2c"]},
        {"kind":"call","phase":0,"source_line":12,"actor":"Ann","amount":10},
        {"kind":"check","phase":0,"source_line":13,"actor":"Ben"},
        {"kind":"check","phase":0,"source_line":14,"actor":"Cid"},
        {"kind":"phase","phase":1,"source_line":15,"inferred_from":"first_recorded_draw_action"},
        {"kind":"draw","phase":1,"source_line":15,"actor":"Ann","draw_count":3},
        {"kind":"draw","phase":1,"source_line":16,"actor":"Ben","draw_count":1,"discard_cards":["2c"]},
        {"kind":"deal","phase":1,"source_line":17,"actor":"Ben","cards":["Ah","Kh","Qh","Jh","Th"]},
        {"kind":"draw","phase":1,"source_line":18,"actor":"Cid","draw_count":0},
        {"kind":"check","phase":1,"source_line":20,"actor":"Ann"},
        {"kind":"bet","phase":1,"source_line":21,"actor":"Ben","amount":100},
        {"kind":"fold","phase":1,"source_line":22,"actor":"Cid"},
        {"kind":"call","phase":1,"source_line":23,"actor":"Ann","amount":100},
        {"kind":"show","phase":1,"source_line":25,"actor":"Ben","cards":["Ah","Kh","Qh","Jh","Th"]},
        {"kind":"collect","phase":1,"source_line":30,"actor":"Ben","amount":270}],
      "rake": 0, "reported_total": 270,
      "source_messages": [{"kind":"deck_reshuffled","phase":1,"source_line":19}],
      "complete": true
    })");
    expected["_raw_text"] = block;
    EXPECT_EQ(hand, expected);
}

// Every real history parses: complete hands whose paid amounts add up to the
// stated pot and whose collections add up to the pot less the rake.
TEST(StarsHands, SharedRealHistoriesParse) {
    const std::filesystem::path folder = std::filesystem::path(QM_SHARED_FIXTURES) / "pokerstars-draw";
    // The real histories are optional, so a missing folder skips the test. A folder that is there
    // but incomplete still fails, through the file count at the end.
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".txt") continue;
        ++files;
        std::string text = read_file(entry.path());
        // A UTF-8 byte order mark would stand before the first header, which is looked for at
        // offset 0, so its three bytes are removed first.
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        // Blocks start at header lines.
        std::vector<size_t> starts;
        // Tries a header match at the start of each line and nowhere else, moving on to the
        // position after the next line feed. When no line feed is left, the position becomes npos
        // and the loop ends.
        for (size_t at = 0; at != std::string::npos;) {
            if (qm::import_sources::match_stars_header(text, at)) starts.push_back(at);
            const size_t feed = text.find('\n', at);
            at = feed == std::string::npos ? feed : feed + 1;
        }
        // Without this check a file in which no header is recognised would run the loop below zero
        // times and pass unnoticed.
        ASSERT_FALSE(starts.empty()) << entry.path();
        // The file name decides what is expected: each hand in a file with "cancelled" in its name
        // must be refused. Renaming a fixture can therefore change what the test demands of it.
        const bool cancelled = entry.path().filename().string().find("cancelled") != std::string::npos;
        for (size_t i = 0; i < starts.size(); ++i) {
            const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
            // A block runs to the next header or to the end of the file. Trimming drops the blank
            // lines between hands, and because each block is parsed alone, its line numbers start
            // again at 1.
            const std::string block(qm::core::trim(std::string_view(text).substr(starts[i], end - starts[i])));
            if (cancelled) {
                EXPECT_EQ(error_of([&] { parse_stars(block); }), "Line 7: cancelled hand has no completed result");
                continue;
            }
            json hand;
            ASSERT_NO_THROW(hand = parse_stars(block)) << block;
            EXPECT_TRUE(hand["complete"].get<bool>()) << block;
            EXPECT_EQ(hand["hero"], "Hero") << block;
            // These totals tie independent parts of the hand together: the amounts of the events
            // against the total printed in the summary. A lost event or a wrong raise amount shows
            // up here even when the hand parses without an error.
            int64_t paid = 0, collected = 0;
            for (const json& event : hand["events"]) {
                const std::string kind = event["kind"];
                // Raises can be summed like calls because their amount is the chips added and not
                // the raise-to level; adding raise_to would count earlier chips of the street
                // twice. An uncalled bet was counted when it was made and is taken off again by
                // its return event.
                if (kind == "post" || kind == "bet" || kind == "call" || kind == "raise") paid += event["amount"].get<int64_t>();
                if (kind == "return") paid -= event["amount"].get<int64_t>();
                if (kind == "collect") collected += event["amount"].get<int64_t>();
            }
            EXPECT_EQ(paid, hand["reported_total"].get<int64_t>()) << block;
            // What the players collect is the pot after the rake, so the rake is added back before
            // comparing, as with 114 plus 6 against 120 in the triple draw fixture.
            EXPECT_EQ(collected + hand["rake"].get<int64_t>(), hand["reported_total"].get<int64_t>()) << block;
        }
    }
    // Catches a folder that is empty or partly filled, which would otherwise pass with little or
    // nothing checked. The number has to be changed together with the set of .txt files in the
    // folder.
    EXPECT_EQ(files, 5u);
}

}  // namespace
