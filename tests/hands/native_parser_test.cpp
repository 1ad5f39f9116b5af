/*
 * Tests the translation of one native hand record into a canonical hand, and of a whole archive
 * into a report. parse_hand returns a status, the canonical hand, proofs and diagnostics; a record
 * fault shows up in that result, whereas bad caller metadata is thrown and caught through
 * error_of. The refusal table largely edits the shared TRIPLE record, which is accepted as it
 * stands, so that a row isolates one fault. context supplies the metadata that the record itself
 * lacks, and parse_archive puts framing in front of the per-record step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hands/error_of.hpp"
#include "hands/native_records.hpp"
#include "quill_mark/core/hashing.hpp"
#include "quill_mark/hands/club_archive_parser.hpp"

namespace {

using nlohmann::json;
using qm::club_archive_parser::parse_archive;
using qm::club_archive_parser::parse_hand;
using qm::club_archive_parser::validate_metadata;
using qm::testing::error_of;
using qm::testing::TRIPLE;

// A null hero leaves the key out altogether, which lets the parser infer one. Storing an explicit
// null is a different input, tried in ChecksTheCallerContext.
json context(json hero = nullptr) {
    json c = {{"room", "Club"}, {"currency", "CHIPS"}, {"time_zone", "America/New_York"}, {"unit_scale", 1}};
    if (!hero.is_null()) c["hero"] = hero;
    return c;
}

// Changes only the first match, so from must be long enough to hit the intended line: the stacks
// (100) and (80) tell Bob Jr's starting and ending seat lines apart. A missing match fails the
// test but returns the text unchanged, and the test runs on.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Ann puts in 5 as a blind, 15 more to raise to 20, then 10 as an unanswered bet, 30 in all. Bob
// Jr pays 10 and 10. The unanswered 10 goes back and the pot is 40, so Ann ends at 100 - 30 + 10 +
// 40 = 120 and Bob Jr at 80.
TEST(NativeParser, TranslatesALimitRecordIntoACanonicalHandWithProofs) {
    const json result = parse_hand(TRIPLE, context());
    ASSERT_EQ(result["status"], "accepted") << result["diagnostics"].dump();
    EXPECT_EQ(result["hand_id"], "1001");
    EXPECT_EQ(result["raw_sha256"], qm::core::sha256_hex(TRIPLE));
    EXPECT_EQ(result["raw_text"], TRIPLE);
    EXPECT_EQ(result["diagnostics"], json::array());
    const json& hand = result["canonical"];
    EXPECT_EQ(hand["variant"], "deuce_triple");
    EXPECT_EQ(hand["betting"], "limit");
    // In this limit game the header says 10/20 while the blinds are 5 and 10. In the no-limit test
    // below, the header's 1/2 are the blinds themselves.
    EXPECT_EQ(hand["small_blind"], 5);
    EXPECT_EQ(hand["big_blind"], 10);
    // The source says 21:07:45 on 9 March in New York, five hours behind UTC before the clock
    // change, so the UTC date is the next day.
    EXPECT_EQ(hand["timestamp"], "2024-03-10T02:07:45Z");
    EXPECT_EQ(hand["table_name"], "Ann's 'Table'");
    EXPECT_EQ(hand["button_seat"], 1);
    EXPECT_EQ(hand["room"], "Club");
    EXPECT_EQ(hand["currency"], "CHIPS");
    EXPECT_EQ(hand["rake"], 0);
    EXPECT_EQ(hand["hero"], "Ann");  // the one player whose deal is known
    EXPECT_EQ(hand["players"], json::parse(R"([{"name":"Ann","seat":1,"stack":100},{"name":"Bob Jr","seat":2,"stack":100}])"));
    // Event amounts are the chips added by that action, whereas the record states the total for
    // the street: raising to 20 after a blind of 5 adds 15, and calling 20 after 10 adds 10. Bob
    // Jr's hidden cards yield no deal event, and his draw only a count. The return has no line in
    // the source; the parser derives it from the unanswered bet.
    const json expected_events = json::parse(R"([
        {"kind":"post","phase":0,"actor":"Ann","amount":5},
        {"kind":"post","phase":0,"actor":"Bob Jr","amount":10},
        {"kind":"deal","phase":0,"actor":"Ann","cards":["2c","3d","4h","5s","Kc"]},
        {"kind":"raise","phase":0,"actor":"Ann","amount":15,"raise_to":20},
        {"kind":"call","phase":0,"actor":"Bob Jr","amount":10},
        {"kind":"draw","phase":1,"actor":"Ann","draw_count":1,"discard_cards":["Kc"],"cards":["2c","3d","4h","5s","7d"]},
        {"kind":"draw","phase":1,"actor":"Bob Jr","draw_count":2},
        {"kind":"bet","phase":1,"actor":"Ann","amount":10},
        {"kind":"fold","phase":1,"actor":"Bob Jr"},
        {"kind":"return","phase":1,"actor":"Ann","amount":10},
        {"kind":"collect","phase":1,"actor":"Ann","amount":40},
        {"kind":"show","phase":1,"actor":"Ann","cards":["2c","3d","4h","5s","7d"]}
    ])");
    EXPECT_EQ(hand["events"], expected_events);
    const json& proofs = result["proofs"];
    ASSERT_EQ(proofs.size(), 4u);
    EXPECT_EQ(proofs[0]["kind"], "omitted_uncalled_return");
    EXPECT_EQ(proofs[0]["actor"], "Ann");
    EXPECT_EQ(proofs[0]["amount"], 10);
    EXPECT_EQ(proofs[0]["phase"], 1);
    EXPECT_EQ(proofs[0]["before_source_line"], 19);
    EXPECT_EQ(proofs[1], json::parse(R"({"kind":"source_collection","actor":"Ann","amount":40,"pot_label":"pot","source_line":22})"));
    EXPECT_EQ(proofs[2]["kind"], "source_summary_show");
    EXPECT_EQ(proofs[2]["unknown_slots"], 0);
    EXPECT_EQ(proofs[2]["explicit_hidden_slots"], 0);
    EXPECT_EQ(proofs[3]["kind"], "source_money_reconciliation");
    EXPECT_EQ(proofs[3]["ending_stacks"], json::parse(R"({"Ann":120,"Bob Jr":80})"));
    // Paid is counted before returns: Ann's 30 includes the 10 listed under proved_returns.
    EXPECT_EQ(proofs[3]["paid"], json::parse(R"({"Ann":30,"Bob Jr":20})"));
    EXPECT_EQ(proofs[3]["collected"], json::parse(R"({"Ann":40})"));
    EXPECT_EQ(proofs[3]["proved_returns"], json::parse(R"({"Ann":10})"));

    // A caller hero wins over the inferred one.
    EXPECT_EQ(parse_hand(TRIPLE, context("Bob Jr"))["canonical"]["hero"], "Bob Jr");
}

TEST(NativeParser, ReturnsTheExcessOverAnAllInCallerAndReadsNoLimitBlinds) {
    // Cy has 1 chip, Ed 25 and Di 100. The main pot takes 1 from each, 3 in all; the side pot
    // takes 24 each from Ed and Di, 48 in all. Di's 40 is matched only up to 25, so 15 goes back
    // and Di ends at 100 - 25 = 75, while Ed ends at 3 + 48 = 51. The two collection lines also
    // use different wordings.
    const std::string record =
        "#5: No Limit 2-7 Single Draw - 1/2\n"
        "2024-07-01 12:00:00\n"
        "Table 'T' Seat 2 is the button\n"
        "Seat 1: Cy (1)\n"
        "Seat 2: Di (100)\n"
        "Seat 3: Ed (25)\n"
        "*** 1ST BETTING ROUND ***\n"
        "Cy: posts the small blind 1, and is all in\n"
        "Di: posts the big blind 2\n"
        "Ed: posts ante 0\n"
        "Ed: raises to 10\n"
        "Di: raises to 40\n"
        "Ed: calls 25, and is all in\n"
        "*** SUMMARY * **\n"
        "Seat 1: Cy (0)\n"
        "Seat 2: Di (75)\n"
        "Seat 3: Ed (51)\n"
        "Ed wins (3) from pot\n"
        "Ed wins side pot 1 (48)\n";
    const json result = parse_hand(record, context());
    ASSERT_EQ(result["status"], "accepted") << result["diagnostics"].dump();
    const json& hand = result["canonical"];
    EXPECT_EQ(hand["small_blind"], 1);
    EXPECT_EQ(hand["big_blind"], 2);
    // No cards are dealt by name, so there is nobody to infer as hero, and the key is absent, not
    // null.
    EXPECT_FALSE(hand.contains("hero"));
    EXPECT_EQ(hand["events"][2], json::parse(R"({"kind":"post","phase":0,"actor":"Ed","amount":0,"dead":true,"post_type":"ante"})"));
    // Di already has the blind of 2 in, so a raise to 40 adds 38. Ed's call to 25 adds 15 to the
    // 10 from the earlier raise.
    EXPECT_EQ(hand["events"][4], json::parse(R"({"kind":"raise","phase":0,"actor":"Di","amount":38,"raise_to":40})"));
    EXPECT_EQ(hand["events"][5], json::parse(R"({"kind":"call","phase":0,"actor":"Ed","amount":15})"));
    EXPECT_EQ(hand["events"][6], json::parse(R"({"kind":"return","phase":0,"actor":"Di","amount":15})"));
    EXPECT_EQ(result["proofs"][0]["before_source_line"], 14);
    EXPECT_EQ(result["proofs"][2]["pot_label"], "side pot 1");
}

struct Refusal {
    std::string record;
    std::string code;
    std::string message;
    // Counted from 1 in the edited record, or null where the diagnostic carries no line.
    json line;
};

TEST(NativeParser, ReportsEachRecordFaultAsOneDiagnostic) {
    const std::string& t = TRIPLE;
    const std::vector<Refusal> cases = {
        {"#1: Limit Badugi - 1/2\n#2: x\n", "record_boundary", "Expected one exact native hand block", nullptr},
        {" " + t, "record_boundary", "Expected one exact native hand block", nullptr},
        {replaced(t, "10/20", "10/20 x"), "malformed_header", "Unsupported native header grammar", 1},
        {replaced(t, "10/20", "$10/$20"), "malformed_header", "Unsupported native header grammar", 1},
        {replaced(t, "Limit 2-7 Triple Draw", "Limit Holdem"), "unsupported_game",
         "No certified native adapter for Limit Holdem", 1},
        {t + "Run 2: board\n", "multiple_runouts", "Multiple runouts need a separate source chronology contract",
         nullptr},
        {replaced(t, "2024-03-09 21:07:45", "2024-03-10 02:30:00"), "ambiguous_timestamp",
         "Source local time is nonexistent or ambiguous in the caller timezone", nullptr},
        {replaced(t, "2024-03-09 21:07:45", "2024-11-03 01:30:00"), "ambiguous_timestamp",
         "Source local time is nonexistent or ambiguous in the caller timezone", nullptr},
        {replaced(t, "Seat 1 is the button", "Seat 1 is button"), "malformed_table",
         "Missing exact table/button declaration", 3},
        {replaced(t, "Ann wins pot (40)", "*** SUMMARY * **"), "duplicate_summary", "Repeated summary", 22},
        {replaced(t, "Seat 2: Bob Jr (80)", "Seat 3: Bob Jr (80)"), "summary_roster",
         "Summary roster differs or repeats", 21},
        {replaced(t, "Seat 2: Bob Jr (100)", "Seat 1: Bob Jr (100)"), "duplicate_roster",
         "Invalid initial seat declaration", 5},
        {replaced(t, "Seat 2: Bob Jr (100)", "Seat 2: Bob Jr (100) +5"), "duplicate_roster",
         "Invalid initial seat declaration", 5},
        {replaced(t, "*** 2ND BETTING ROUND ***", "*** 1ST DRAW ***"), "duplicate_round_marker",
         "Repeated native draw/betting marker", 16},
        {replaced(t, "*** 1ST DRAW ***", "*** 2ND DRAW ***"), "phase_order",
         "Draw/betting markers must alternate in recorded source order", 13},
        {replaced(t, "*** 1ST DRAW ***\n", "*** 1ST DRAW ***\n*** 2ND BETTING ROUND ***\n*** 2ND DRAW ***\n"
                                          "*** 3RD BETTING ROUND ***\n*** 3RD DRAW ***\n*** 4TH BETTING ROUND ***\n"
                                          "*** 4TH DRAW ***\n"),
         "phase_order", "Unsupported round ordering", 19},
        {replaced(t, "*** 1ST BETTING ROUND ***\n", ""), "phase_order",
         "Payment occurs outside its recorded betting section", 6},
        {replaced(t, "Ann: raises to 20\nBob Jr: calls 20\n", "Ann: folds\n"), "unproved_return",
         "Source stack/net/collection does not prove the reconstructed uncalled return for Ann", nullptr},
        {replaced(t, "Bob Jr: draws 2\n", "Bob Jr: draws 2\nAnn: checks\n"), "phase_order",
         "Betting decision occurs before its source betting marker", 16},
        {replaced(t, "Bob Jr: draws 2\n", "*** 2ND BETTING ROUND ***\nBob Jr: draws 2\n"), "phase_order",
         "Draw occurs outside its recorded draw section", 16},
        {t + "Rake 0\nRake 0\n", "duplicate_rake", "Repeated rake line", 25},
        {replaced(t, "Ann wins pot", "Zed wins pot"), "unknown_actor", "Unknown collection actor", 22},
        {t + "Bob Jr: mucks\n", "unknown_summary_line", "Unsupported summary line: Bob Jr: mucks", 24},
        {t + "  \n", "unknown_summary_line", "Unsupported summary line:   ", 24},
        {replaced(t, "*** SUMMARY * **", "*** SUMMARY ***"), "unknown_line",
         "Unknown source line: *** SUMMARY ***", 19},
        {replaced(t, "Dealt to Ann: [2c 3d 4h 5s Kc]", "Dealt to Ann: [2c 3d 4h 5s]"), "invalid_deal",
         "Missing actor, repeated or wrong-sized initial deal", 9},
        {replaced(t, "Dealt to Bob Jr: [X X X X X]", "Dealt to Ann: [X X X X X]"), "invalid_deal",
         "Missing actor, repeated or wrong-sized initial deal", 10},
        {replaced(t, "Dealt to Bob Jr: [X X X X X]", "Dealt to Bob Jr: [X X X X Qs]"), "partial_initial_deal",
         "Mixed known/unknown initial cards need an explicit partial-observation contract", 10},
        {replaced(t, "Bob Jr: folds", "Zed: folds"), "unknown_line", "Unknown source line: Zed: folds", 18},
        {replaced(t, "Ann: posts the small blind 5\n", "Ann: posts the small blind 5\nAnn: posts the small blind 5\n"),
         "duplicate_blind", "Repeated small blind", 8},
        {replaced(t, "Bob Jr: posts the big blind 10\n", "Bob Jr: posts the big blind 10\nAnn: posts the big blind 10\n"),
         "duplicate_blind", "Repeated big blind", 9},
        {replaced(t, "Bob Jr: calls 20", "Bob Jr: calls 10"), "invalid_payment",
         "Street-total payment is nonpositive or exceeds source stack", 12},
        {replaced(t, "Ann: raises to 20", "Ann: raises to 200"), "invalid_payment",
         "Street-total payment is nonpositive or exceeds source stack", 11},
        {replaced(t, "Bob Jr: calls 20", "Bob Jr: calls 20, and is all in"), "all_in_mismatch",
         "All-in annotation disagrees with source stack/payment", 12},
        {replaced(t, "discards [Kc] draws [7d]", "discards [Kc] draws [7d 8d]"), "replacement_count",
         "Discard and delivered-card counts differ", 14},
        {replaced(t, "Dealt to Ann: [2c 3d 4h 5s Kc]", "Dealt to Ann: [X X X X X]"), "unknown_discard_basis",
         "Named replacement lacks a complete prior observed holding", 14},
        {replaced(t, "discards [Kc] draws [7d]", "discards [Qc] draws [7d]"), "discard_not_held",
         "Discard is not in the prior observed holding", 14},
        {replaced(t, "Ann: bets 10", "Ann: limps 10"), "unknown_action", "Unsupported action: limps 10", 17},
        {replaced(t, "Ann: shows [2c 3d 4h 5s 7d]", "Ann: shows [2c 3d 4h 5s 7d 8d]"), "invalid_show",
         "Shown cards must fit the recorded game holding", 23},
        {replaced(t, "Bob Jr: folds\n", ""), "unanswered_price", "A funded opponent has not matched the street price",
         18},
        {replaced(t, "Seat 2: Bob Jr (80)\n", ""), "missing_summary", "Every initial seat needs an ending-stack summary",
         nullptr},
        {replaced(t, "Ann: posts the small blind 5", "Ann: posts blind 5"), "missing_blinds",
         "Both explicit source blind posts are required", nullptr},
        {replaced(t, "Ann: posts the small blind 5", "Ann: posts the small blind 4"), "nominal_blind_ambiguity",
         "Nonstandard/short limit small blind needs explicit nominal metadata", nullptr},
        {replaced(replaced(t, "Bob Jr: posts the big blind 10", "Bob Jr: posts the big blind 8"), "calls 20",
                  "calls 20"),
         "nominal_blind_ambiguity",
         "Posted big blind disagrees with declared nominal header structure without a short all-in", nullptr},
        {replaced(t, "Seat 1: Ann (120) +20", "Seat 1: Ann (120) +21"), "summary_net_mismatch",
         "Signed summary net differs from ending minus starting stack for Ann", nullptr},
        {replaced(replaced(t, "Seat 1: Ann (120) +20", "Seat 1: Ann (121)"), "Seat 2: Bob Jr (80)",
                  "Seat 2: Bob Jr (80)"),
         "unproved_return",
         "Source stack/net/collection does not prove the reconstructed uncalled return for Ann", nullptr},
        {replaced(t, "Dealt to Ann: [2c 3d 4h 5s Kc]", "Dealt to Ann: [2c 3d 4h 5s Zz]"), "malformed_source",
         "Illegal card: 'Zz'", nullptr},
        {replaced(t, "2024-03-09 21:07:45", "2024-02-30 21:07:45"), "malformed_source",
         "Invalid native local time '2024-02-30 21:07:45'", nullptr},
        {"#1: Limit Badugi - 10/20\n2024-03-09 21:07:45\n", "malformed_source",
         "A native record needs its time and table lines", nullptr},
    };
    for (const auto& c : cases) {
        const json result = parse_hand(c.record, context());
        // A record reports a single fault, and asserting the count first keeps the index below in
        // range.
        ASSERT_EQ(result["diagnostics"].size(), 1u) << c.code << "\n" << c.record;
        const json expected = {{"code", c.code}, {"message", c.message}, {"line", c.line}};
        EXPECT_EQ(result["diagnostics"][0], expected) << c.record;
        // Only a game without an adapter is unsupported; the other faults in the table make the
        // record rejected, which lets archive counts keep the two apart.
        EXPECT_EQ(result["status"], c.code == "unsupported_game" ? "unsupported" : "rejected");
        // A refused record gives no partial hand and no proofs, even when the fault sits near its
        // end.
        EXPECT_TRUE(result["canonical"].is_null());
        EXPECT_EQ(result["proofs"], json::array());
    }
}

TEST(NativeParser, ChecksHeroAndEngineAgreement) {
    // Zed is a well-formed name, so metadata validation lets it through; only the record's roster
    // shows that no such player sat down. Hence a diagnostic and not a thrown error.
    const json unknown = parse_hand(TRIPLE, context("Zed"));
    ASSERT_EQ(unknown["diagnostics"].size(), 1u);
    EXPECT_EQ(unknown["diagnostics"][0]["code"], "unknown_hero");
    EXPECT_EQ(unknown["diagnostics"][0]["message"], "Caller-supplied hero is not in the source roster");
    // A rake on top of the whole pot: only the replay sees the money leak.
    const json engine = parse_hand(TRIPLE + "Rake 5\n", context());
    ASSERT_EQ(engine["diagnostics"].size(), 1u);
    // Ann already collects the whole pot of 40, and the ending stacks still add up to the starting
    // 200. A rake of 5 on top would need 45 out of that pot.
    EXPECT_EQ(engine["diagnostics"][0]["code"], "engine_validation");
    EXPECT_TRUE(engine["diagnostics"][0]["line"].is_null());
}

TEST(NativeParser, ChecksTheCallerContext) {
    struct Case {
        json context;
        std::string message;
    };
    // Starts from a valid context with a hero, then overwrites or adds one key, so that a row has
    // a single thing wrong.
    auto with = [](const char* key, json value) {
        json c = context("Ann");
        c[key] = std::move(value);
        return c;
    };
    json missing = context();
    missing.erase("unit_scale");
    // Rows probe the edges: a currency label of 1 or 17 characters, a unit scale of 0 or
    // 1000000001, a hero of 161 characters. true and 1.0 are refused because the scale has to be a
    // JSON integer. The bytes C2 85 are U+0085, a control character that takes two bytes in UTF-8,
    // so looking for ASCII controls alone would miss it.
    const std::vector<Case> cases = {
        {missing, "Supply exact room, currency, time_zone and unit_scale metadata"},
        {with("extra", 1), "Supply exact room, currency, time_zone and unit_scale metadata"},
        {json::array(), "Supply exact room, currency, time_zone and unit_scale metadata"},
        {with("room", " Club"), "An explicit exact source room is required"},
        {with("room", "   "), "An explicit exact source room is required"},
        {with("room", "Cl\tub"), "An explicit exact source room is required"},
        {with("currency", "C"), "An explicit source currency/chip label is required"},
        {with("currency", "chips"), "An explicit source currency/chip label is required"},
        {with("currency", "CHIPS\n"), "An explicit source currency/chip label is required"},
        {with("currency", "C2345678901234567"), "An explicit source currency/chip label is required"},
        {with("time_zone", ""), "An explicit source timezone is required"},
        {with("time_zone", 5), "An explicit source timezone is required"},
        {with("time_zone", "Mars/Olympus"), "Source timezone must be an explicit available IANA name"},
        {with("unit_scale", true), "An explicit integral source unit scale is required"},
        {with("unit_scale", 0), "An explicit integral source unit scale is required"},
        {with("unit_scale", 1000000001), "An explicit integral source unit scale is required"},
        {with("unit_scale", 1.0), "An explicit integral source unit scale is required"},
        {with("hero", ""), "Optional hero must be an exact nonempty plain account name"},
        {with("hero", "Ann "), "Optional hero must be an exact nonempty plain account name"},
        {with("hero", "A\xC2\x85"), "Optional hero must be an exact nonempty plain account name"},
        {with("hero", std::string(161, 'a')), "Optional hero must be an exact nonempty plain account name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { validate_metadata(c.context); }), c.message) << c.context.dump();
        // The same message must be thrown here, not turned into a diagnostic, although the record
        // itself is good.
        EXPECT_EQ(error_of([&] { parse_hand(TRIPLE, c.context); }), c.message);
    }
    // On success the timezone name is returned. An explicit null hero passes as no hero.
    EXPECT_EQ(validate_metadata(with("hero", nullptr)), "America/New_York");
    EXPECT_EQ(validate_metadata(with("unit_scale", 1000000000)), "America/New_York");
}

TEST(NativeParser, ReportsAWholeArchive) {
    // The second hand needs its own ID, since framing refuses an input with a repeated one, and a
    // game without an adapter, so that one report holds both statuses.
    const std::string other = replaced(replaced(TRIPLE, "#1001", "#1002"), "Limit 2-7 Triple Draw", "Limit Razz");
    const std::string input = TRIPLE + "\n" + other;
    const json report = parse_archive(input, "Club", "CHIPS", "America/New_York", 1);
    EXPECT_EQ(report["schema_version"], 1);
    EXPECT_EQ(report["source_sha256"], qm::core::sha256_hex(input));
    EXPECT_EQ(report["source_bytes"], input.size());
    // The report spells the key timezone, while the metadata given to parse_hand uses time_zone.
    EXPECT_EQ(report["context"],
              json::parse(R"({"room":"Club","currency":"CHIPS","timezone":"America/New_York","unit_scale":1})"));
    // A status that no record has, here rejected, is left out of the counts.
    EXPECT_EQ(report["counts"], json::parse(R"({"accepted":1,"unsupported":1})"));
    ASSERT_EQ(report["records"].size(), 2u);
    EXPECT_EQ(report["records"][0]["source_start"], 0);
    // The blank line between the records belongs to the first, so its end lies one byte past
    // TRIPLE's length, where the second record starts.
    EXPECT_EQ(report["records"][0]["source_end"], TRIPLE.size() + 1);
    EXPECT_EQ(report["records"][0]["status"], "accepted");
    EXPECT_EQ(report["records"][1]["source_end"], input.size());
    EXPECT_EQ(report["records"][1]["status"], "unsupported");
    // Framing and metadata errors abort the whole call with an exception, unlike the Razz record
    // above, which becomes an entry in the report.
    EXPECT_EQ(error_of([&] { parse_archive("x", "Club", "CHIPS", "America/New_York", 1); }),
              "<authored>: unreceipted preamble or missing first header");
    EXPECT_EQ(error_of([&] { parse_archive(input, "Club", "CHIPS", "Nowhere/City", 1); }),
              "Source timezone must be an explicit available IANA name");
}

}  // namespace
