/*
 * Checks how source text becomes hand records, and where a flaw stops: some refuse the whole input
 * with an exact message, others spoil one record, which comes back as a parse-error object in its
 * own place. The cases build JSON or PokerStars text, run it through parse_text with or without a
 * source selection, and read the outcome through refusal for an error message or only_hand for a
 * single result. Further tests call json_record, fill_missing_phases and json_text directly, to
 * pin the text and defaults that the parsed hands rely on.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quill_mark/core/errors.hpp"
#include "quill_mark/hands/parser.hpp"
#include "quill_mark/hands/canonical_identity.hpp"
#include "support/error_text.hpp"
#include "support/stars_hands.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qm::parser::ParseResults;
using qm::parser::parse_text;

// A small schema-1 record in the member order a user might write it.
std::string hand_text(const std::string& hand_id = "101", const std::string& room = "Club",
                      const std::string& variant = "deuce_triple") {
    // The arguments are pasted into the JSON unescaped, so a quote or backslash in one of them
    // would change the structure of the record.
    return R"({"schema_version": 1, "hand_id": ")" + hand_id + R"(", "room": ")" + room + R"(", "variant": ")" +
           variant +
           R"(", "timestamp": "2024-05-01T12:00:00Z", "table_name": "T1", "betting": "limit", "currency": "USD", )"
           R"("unit_scale": 100, "small_blind": 5, "big_blind": 10, "button_seat": 1, )"
           R"("players": [{"name": "a", "seat": 1, "stack": 1000}, {"name": "b", "seat": 2, "stack": 1000}], )"
           R"("events": [], "complete": false})";
}

const json CANONICAL_CLUB = {{"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1}, {"room", "Club"}};
// A null room accepts any room but still fixes the format, unlike CANONICAL_CLUB, which turns away
// a record from "Elsewhere".
const json CANONICAL_ANY = {{"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1}, {"room", nullptr}};
const json STARS = {{"schema_version", 1}, {"format", "pokerstars_english_draw"}, {"format_version", 1},
                    {"room", "PokerStars"}};

std::string refusal(const std::string& text, const json& selection = nullptr) {
    return qm::testing::error_text([&] { parse_text(text, "", selection); });
}

// The size check is an EXPECT because ASSERT macros need a void function, so it records a failure
// and carries on. std::get then throws if the result holds an unsupported native record instead of
// JSON.
json only_hand(const ParseResults& results) {
    EXPECT_EQ(results.size(), 1u);
    return std::get<json>(results.at(0));
}

TEST(ParseText, WholeInputRefusals) {
    const std::string hand = hand_text();
    const std::string archive_with_hands =
        R"({"schema_version": 1, "export_format": "quillmark.hand_archive", "export_format_version": 1, "records": [], "hands": [)" +
        hand + "]}";
    const std::string index =
        R"({"schema_version": 1, "export_format": "quillmark.hand_archive_index", "export_format_version": 1, "parts": []})";
    struct Case {
        std::string text;
        json selection;
        std::string message;
    };
    // One bad element is enough to refuse everything here: the duplicate field b sits in the
    // second array element, after a good hand, and the wrong room is reported as record 2,
    // counting from one. Blank text gets the same message with a selection as without one.
    const std::vector<Case> cases{
        {" \n\n  \n", nullptr, "No hand-history text supplied"},
        {"", CANONICAL_ANY, "No hand-history text supplied"},
        {hand, STARS, "Selected English PokerStars text format does not match JSON input"},
        {"[]", nullptr, "JSON must contain a hand or a nonempty array of hands"},
        {R"({"hands": []})", nullptr, "JSON must contain a hand or a nonempty array of hands"},
        {R"({"hands": {"a": 1}})", nullptr, "JSON must contain a hand or a nonempty array of hands"},
        {"5", CANONICAL_ANY, "JSON must contain a hand or a nonempty array of hands"},
        {"[" + hand + R"(, {"a": {"b": 1, "b": 2}}])", nullptr, "Source JSON contains duplicate fields: b"},
        {R"([{"n": NaN}])", nullptr, "Source JSON numbers must be finite"},
        {std::string(1500, '[') + std::string(1500, ']'), nullptr, "Source JSON nesting is too deep"},
        {"[" + hand + "," + hand_text("102", "Elsewhere") + "]", CANONICAL_CLUB,
         "Canonical source room does not match the selected room at record 2; no hands from this input were imported"},
        {"hello\nworld\n", nullptr,
         "Unrecognized source. Supported inputs: canonical JSON and English PokerStars draw hand histories"},
        {"intro\nPokerStars Hand #12: Badugi Limit ($0.10/$0.20 USD) - 2009/11/25 14:12:58 ET\n", nullptr,
         "Unexpected content before first PokerStars hand header"},
        {archive_with_hands, nullptr, "Hand archive requires its exact version 1 envelope fields"},
        {index, nullptr, "Unsupported hand export format/version; use a matching Quillmark version"},
        {R"({"export_format": "quillmark.canonical_bundle", "export_format_version": 1, "schema_version": 1})", nullptr,
         "Canonical bundle version 1 requires hands"},
    };
    // Only the first 80 bytes of the input are printed on failure, since the nesting case alone is
    // 3000 brackets long.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.text, c.selection), c.message) << c.text.substr(0, 80);
    }
}

TEST(ParseText, SelectionIsCheckedBeforeTheText) {
    // The room member is missing and the text is blank as well, so each would be refused alone.
    // Getting the selection message proves which check runs first.
    const json bad = {{"schema_version", 1}, {"format", "canonical_json"}, {"format_version", 1}};
    EXPECT_EQ(refusal("   ", bad), "Source selection requires exactly schema_version, format, format_version and room");
}

TEST(ParseText, InvalidJsonCarriesItsPosition) {
    const std::string message = refusal("\xEF\xBB\xBF  [" + hand_text());
    EXPECT_TRUE(message.starts_with("Invalid JSON: ")) << message;
    EXPECT_NE(message.find("line 1"), std::string::npos) << message;
    EXPECT_NE(message.find("column"), std::string::npos) << message;

    // A canonical JSON selection forces the JSON path even for PokerStars text.
    const std::string forced =
        refusal("PokerStars Hand #12: Badugi Limit ($0.10/$0.20 USD) - 2009/11/25 14:12:58 ET\n", CANONICAL_ANY);
    EXPECT_TRUE(forced.starts_with("Invalid JSON: ")) << forced;
}

TEST(ParseText, ByteOrderMarkAndWhiteSpaceBeforeJsonSelectTheJsonPath) {
    // Two byte order marks in a row, then a space, a line feed and a tab: more than one mark has
    // to be skipped before the opening brace decides the format.
    const auto results = parse_text("\xEF\xBB\xBF\xEF\xBB\xBF \n\t" + hand_text() + "\n\n");
    const json hand = only_hand(results);
    EXPECT_EQ(hand.at("hand_id"), "101");
    EXPECT_FALSE(qm::parser::is_parse_error(hand));
}

TEST(ParseText, ContainersOfHands) {
    const std::string a = hand_text("1"), b = hand_text("2");
    const std::string bundle = R"({"export_format": "quillmark.canonical_bundle", "export_format_version": 1, )"
                               R"("schema_version": 1, "generated": "x", "hands": [)" +
                               a + "," + b + "]}";
    // A bare array, an object with only a hands member and a full bundle must give the same two
    // results in source order. The bundle also carries an extra "generated" member, which must not
    // cause a refusal.
    for (const std::string& text : {"[" + a + "," + b + "]", R"({"hands": [)" + a + "," + b + "]}", bundle}) {
        const auto results = parse_text(text);
        ASSERT_EQ(results.size(), 2u) << text;
        EXPECT_EQ(std::get<json>(results[0]).at("hand_id"), "1");
        EXPECT_EQ(std::get<json>(results[1]).at("hand_id"), "2");
    }
    // The selected room admits records that carry exactly that room.
    EXPECT_EQ(parse_text("[" + a + "]", "", CANONICAL_CLUB).size(), 1u);
}

TEST(ParseText, NonObjectElementBecomesAParseErrorInItsPlace) {
    // Built by appending: GCC 12 misreads a literal-plus-string chain here.
    std::string text = "[";
    text += hand_text();
    // The number and the array are valid JSON but not objects, so they test the record check and
    // not the JSON reader. The results keep three entries, and the good hand before them is
    // unaffected.
    text += R"(, 5, ["é", "\u007f", "😀", 1.5e-07]])";
    const auto results = parse_text(text);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(qm::parser::is_parse_error(std::get<json>(results[0])));
    const json expected_number = {{"parse_error", "JSON hand must be an object"}, {"raw_text", "5"}};
    EXPECT_EQ(std::get<json>(results[1]), expected_number);
    const json& array_error = std::get<json>(results[2]);
    EXPECT_TRUE(qm::parser::is_parse_error(array_error));
    EXPECT_EQ(array_error.at("raw_text"), R"(["\u00e9", "\u007f", "\ud83d\ude00", 1.5e-07])");
}

TEST(ParseText, VariantLabelIsNormalisedWhileRawTextKeepsTheLabel) {
    const std::string text = R"({"variant": "Triple Draw 2-7 Lowball", "hand_id": "9", "room": "Clüb", "schema_version": 1, )"
                             R"("players": [{"seat": 1, "name": "a"}], "events": [], "note": {"z": 1, "a": 0.5}})";
    const json hand = only_hand(parse_text(text));
    EXPECT_EQ(hand.at("variant"), "deuce_triple");
    // For an accepted hand the stored text has its object keys sorted at every depth, so note
    // changes from z, a to a, z, while array order and non-ASCII letters stay. The variant here is
    // still the received label, although the variant member already holds deuce_triple.
    EXPECT_EQ(hand.at("_raw_text"),
              R"({"events": [], "hand_id": "9", "note": {"a": 0.5, "z": 1}, "players": [{"name": "a", "seat": 1}], )"
              R"("room": "Clüb", "schema_version": 1, "variant": "Triple Draw 2-7 Lowball"})");
    // An unknown top-level key of a schema-1 record is part of the canonical text.
    const std::string canonical = qm::canonical_identity::stable_canonical(hand);
    // The canonical text is compact, hence no spaces inside note, and it leaves out _raw_text, so
    // the stored source wording does not feed into it.
    EXPECT_NE(canonical.find(R"("note":{"a":0.5,"z":1})"), std::string::npos) << canonical;
    EXPECT_EQ(canonical.find("_raw_text"), std::string::npos);
}

TEST(ParseText, BadRecordsBecomeParseErrorsWithTheirReceivedText) {
    struct Case {
        std::string record;
        std::string message;
        json hand_id;
    };
    const std::vector<Case> cases{
        {R"({"variant": "Omaha", "room": "Clüb", "hand_id": "7", "schema_version": 1})",
         "Unsupported or ambiguous draw variant: Omaha", "7"},
        {R"({"room": "Club", "hand_id": 8})", "Variant must be a string", 8},
        {R"({"parse_error": "earlier failure", "hand_id": "3"})", "earlier failure", "3"},
        {R"({"parse_error": 5})", "5", nullptr},
        // An empty carried message would make a record that is neither a hand
        // nor an error: it is quoted like any other non-text value.
        {R"({"parse_error": ""})", "''", nullptr},
        {R"({"schema_version": 2, "ruleset_id": "drawmadugi.barge.qm1", "family": "draw_community", "variant": "badugi", "hand_id": "4"})",
         "Hybrid family and variant must match the exact ruleset_id", "4"},
        {R"({"schema_version": 2, "ruleset_id": "drawmadugi.barge.qm1", "variant": "drawmaha_badugi"})",
         "Hybrid family and variant must match the exact ruleset_id", nullptr},
        {R"({"schema_version": 2, "ruleset_id": "drawmaha_high", "family": "draw_community", "variant": "drawmaha_high"})",
         "Unknown hybrid rule profile: 'drawmaha_high'", nullptr},
    };
    for (const auto& c : cases) {
        // Wrapping the record in an array makes its failure the result for one element, so
        // only_hand can read it from an otherwise valid input.
        const json error = only_hand(parse_text("[" + c.record + "]"));
        EXPECT_EQ(error.at("parse_error"), c.message) << c.record;
        // The members of a refused record keep their received order and Clüb stays unescaped,
        // unlike the sorted text of an accepted hand and the ASCII text of a non-object element.
        // The match is exact because the records are spelled with one space after each comma and
        // colon.
        EXPECT_EQ(error.at("raw_text"), c.record);
        // The id is carried over with its own type, so 8 stays a number. The member exists even
        // when the record has no id, holding null; otherwise at() would throw here.
        EXPECT_EQ(error.at("hand_id"), c.hand_id) << c.record;
    }
}

TEST(ParseText, HybridRecordKeepsItsVariantAsWritten) {
    const std::string record = R"({"schema_version": 2, "ruleset_id": "drawmadugi.barge.qm1", "family": "draw_community", )"
                               R"("variant": "drawmaha_badugi", "hand_id": "5", "room": "Club", "extra": true})";
    // A single hand may stand alone as the top-level object, without an array. This ruleset
    // accepts the family draw_community only with a matching variant such as drawmaha_badugi; the
    // same record with badugi is refused in the test above.
    const json hand = only_hand(parse_text(record));
    EXPECT_FALSE(qm::parser::is_parse_error(hand));
    EXPECT_EQ(hand.at("variant"), "drawmaha_badugi");
    EXPECT_EQ(hand.at("extra"), true);
}

TEST(ParseText, NativeSelectionGoesToTheNativeAdapter) {
    const json native = {{"schema_version", 2},
                         {"format", "club_native_draw"},
                         {"format_version", 1},
                         {"room", "Club"},
                         {"context", {{"currency", "USD"}, {"unit_scale", 100}, {"time_zone", "UTC"}, {"hero", nullptr}}}};
    // Blank text is refused before the adapter is asked; text that does not
    // frame as a native archive fails as a whole.
    EXPECT_EQ(refusal("\n  \n", native), "No hand-history text supplied");
    EXPECT_EQ(refusal(hand_text(), native), "<authored>: unreceipted preamble or missing first header");
    const std::string razz = "#7: Razz - 1/2\na\nb\n*** SUMMARY * **\nx\n";
    const auto results = parse_text(razz, "club.txt", native);
    ASSERT_EQ(results.size(), 1u);
    // get_if gives a null pointer when the result holds another alternative, so the ASSERT has to
    // come before the pointer is used.
    const auto* skipped = std::get_if<qm::club_native_adapter::UnsupportedRecord>(&results[0]);
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(skipped->raw_text(), razz);
    // A skipped record has no hand to give, so item_hand throws. Code that loops over native
    // results must tell the two kinds apart before asking for a hand.
    EXPECT_THROW(qm::parser::item_hand(results[0]), qm::core::ValueError);
}

TEST(JsonRecord, ReadsOneRecordWithoutChangingIt) {
    const ordered_json record = ordered_json::parse(hand_text("77", "Club", "Badugi"));
    // ordered_json compares members in sequence, so the check against this copy would also catch a
    // mere reordering of the record, for instance by sorting it in place for _raw_text.
    const ordered_json before = record;
    const json hand = qm::parser::json_record(record);
    EXPECT_EQ(record, before);
    EXPECT_EQ(hand.at("variant"), "badugi");
    EXPECT_EQ(hand.at("hand_id"), "77");
    EXPECT_TRUE(hand.at("_raw_text").get<std::string>().starts_with(R"({"betting": "limit", "big_blind": 10,)"));
}

TEST(FillMissingPhases, InheritsTheLastIntegerPhase) {
    // Before any phase event the default is 0, so the post gets 0. The draw after phase 1 gets 1,
    // a phase that is already present stays even when it is true or "x", the bare 5 is passed
    // over, and the last check gets 2. The loop below shows the non-object event as "-".
    json hand = {{"schema_version", 1},
                 {"events",
                  {{{"kind", "post"}},
                   {{"kind", "phase"}, {"phase", 1}},
                   {{"kind", "draw"}},
                   {{"kind", "bet"}, {"phase", true}},
                   {{"kind", "call"}, {"phase", "x"}},
                   5,
                   {{"kind", "phase"}, {"phase", 2}},
                   {{"kind", "check"}}}}};
    qm::parser::fill_missing_phases(hand);
    std::vector<json> phases;
    for (const auto& event : hand.at("events")) phases.push_back(event.is_object() ? event.at("phase") : json("-"));
    const std::vector<json> expected{0, 1, 1, true, "x", "-", 2, 2};
    EXPECT_EQ(phases, expected);

    // Only the integer 1 counts as schema 1. The value 1.0 equals 1 when compared as a number, so
    // the check has to look at the type as well as the value.
    for (const json& version : {json(2), json(true), json(1.0)}) {
        json other = {{"schema_version", version}, {"events", {{{"kind", "check"}}}}};
        qm::parser::fill_missing_phases(other);
        EXPECT_FALSE(other.at("events").at(0).contains("phase")) << version;
    }
}

TEST(JsonText, WritesReceivedValuesLikeTheReaders) {
    const ordered_json value = ordered_json::parse(R"({"b": [1, -2, 0.1, 1e16, null, true], "a": "é\n\u0001"})");
    EXPECT_EQ(qm::parser::json_text(value, {}), R"({"b": [1, -2, 0.1, 1e+16, null, true], "a": "é\n\u0001"})");
    EXPECT_EQ(qm::parser::json_text(value, {.sort_keys = true, .ensure_ascii = true, .compact = true}),
              R"({"a":"\u00e9\n\u0001","b":[1,-2,0.1,1e+16,null,true]})");
}

}  // namespace

namespace {

TEST(ParseText, PokerStarsBlocksFailOneByOne) {
    const std::string first = qm::testing::stars_fold_hand("1001");
    // The extra line is one the PokerStars reader does not know, so this block fails while the one
    // before it still parses. The failed block keeps its hand_id, which lets it be traced to its
    // source.
    const std::string second = qm::testing::stars_fold_hand("1002", "p1: juggles the chips\n");
    const auto results = parse_text("\xEF\xBB\xBF\n\n" + first + "\n\n\n" + second + "\n\n");
    ASSERT_EQ(results.size(), 2u);
    const json& hand = std::get<json>(results[0]);
    EXPECT_FALSE(qm::parser::is_parse_error(hand)) << hand.dump();
    EXPECT_EQ(hand.at("hand_id"), "1001");
    // A block's text ends before its last line feed, and the blank lines between blocks belong to
    // neither of them.
    EXPECT_EQ(hand.at("_raw_text"), first.substr(0, first.size() - 1));
    const json& error = std::get<json>(results[1]);
    EXPECT_TRUE(qm::parser::is_parse_error(error)) << error.dump();
    EXPECT_EQ(error.at("hand_id"), "1002");
    EXPECT_EQ(error.at("raw_text"), second.substr(0, second.size() - 1));

    // The PokerStars selection reads the same text the same way.
    EXPECT_EQ(parse_text(first, "", STARS).size(), 1u);
    // A header starts a hand only at the start of the text or after a line
    // feed; after a lone carriage return it stays inside the first block.
    std::string joined = first;
    // Swapping the last line feed for a carriage return leaves the second header without a line
    // feed before it, so the two hands come back as one result under the first id.
    joined.back() = '\r';
    joined += second;
    const auto one = parse_text(joined);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(std::get<json>(one[0]).at("hand_id"), "1001");
}

}  // namespace
