/*
 * Pins down how JSON is read and written: strict and lenient parsing, the canonical text that
 * digests are taken over, a configurable text layout, and the release of deep trees. The tests
 * often join the two directions, parsing a text and comparing its canonical form, so a change in
 * either side shows. Errors are checked by type and often by exact message or position. Limits are
 * tried on both sides, with the largest accepted input next to the first refused one.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quill_mark/core/hashing.hpp"
#include "quill_mark/core/json.hpp"
#include "support/shared_fixture.hpp"

using qm::core::canonical_json;
using qm::core::canonical_json_omitting;
using qm::core::format_double;
using qm::core::JsonDuplicateField;
using qm::core::JsonIntegerTooLarge;
using qm::core::JsonNonFinite;
using qm::core::JsonSyntaxError;
using qm::core::JsonTooDeep;
using qm::core::JsonWriteError;
using qm::core::parse_strict_json;
using qm::core::parse_strict_json_ordered;
using nlohmann::json;

namespace {

// A depth of 2 gives "[[]]", so the depth equals the number of arrays open at the innermost point.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The emptiness test must come first, because front() on an empty view is undefined.
bool starts_with_underscore(std::string_view name) { return !name.empty() && name.front() == '_'; }

// Returns the message of the expected error type. A different exception escapes and fails the
// test, and a call that does not throw gives "<no error>", which matches none of the expected
// messages.
template <class Error, class Fn>
std::string message_of(Fn&& fn) {
    try {
        fn();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no error>";
}

}  // namespace

TEST(CanonicalJson, MatchesIndependentVectors) {
    const auto text = qm::testing::read_shared_fixture("canonical-json/vectors.json");
    // The vectors are optional: without them the test is skipped and not failed.
    if (!text) GTEST_SKIP() << ::qm::testing::SHARED_FIXTURES_ABSENT;
    const json vectors = parse_strict_json(*text);
    // Guards against a cut-down file, with which the loop would pass after checking little or
    // nothing.
    ASSERT_GE(vectors.size(), 10u);
    for (const auto& vector : vectors) {
        const json& value = vector.at("value");
        // A vector without this flag counts as false and is written whole.
        const std::string text = vector.value("drops_top_level_private", false)
                                     ? canonical_json_omitting(value, starts_with_underscore)
                                     : canonical_json(value);
        EXPECT_EQ(text, vector.at("canonical").get<std::string>()) << vector.at("name");
        EXPECT_EQ(qm::core::sha256_hex(text), vector.at("sha256").get<std::string>()) << vector.at("name");
        // Reading the canonical text back gives the same text again.
        EXPECT_EQ(canonical_json(parse_strict_json(text)), text) << vector.at("name");
    }
}

TEST(CanonicalJson, EmptyObjectDigest) {
    EXPECT_EQ(qm::core::sha256_hex(canonical_json(json::object())),
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(CanonicalJson, DoublesUseShortestDigitsInPythonLayout) {
    struct Case { double value; const char* text; };
    // The layout changes to an exponent at 1e16 and below 0.0001: 1e15 is written out with ".0",
    // while 1e-05 keeps a two-digit exponent. 9999999999999998.0 is the last double before 1e16.
    // Near 1234567890123456.7 doubles are 0.25 apart, so the stored value ends in .75, and .8 is
    // the shortest ending that reads back to it.
    const Case cases[] = {
        {0.5, "0.5"}, {1e16, "1e+16"}, {1e-05, "1e-05"}, {1e15, "1000000000000000.0"}, {2.0, "2.0"},
        {0.0, "0.0"}, {-0.0, "-0.0"}, {0.0001, "0.0001"}, {0.00012345, "0.00012345"}, {1.5e-05, "1.5e-05"},
        {123.456, "123.456"}, {-1.5, "-1.5"}, {1e100, "1e+100"}, {9999999999999998.0, "9999999999999998.0"},
        {1234567890123456.7, "1234567890123456.8"}, {0.1 + 0.2, "0.30000000000000004"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {12345678901234567890.0, "1.2345678901234567e+19"}, {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_double(c.value), c.text);
        EXPECT_EQ(canonical_json(json(c.value)), c.text);
    }
}

TEST(CanonicalJson, RefusesWhatCannotBeWritten) {
    // Returns why the writer refused the value. If the value is written after all, ADD_FAILURE has
    // already failed the test, so the Unsupported returned to end the lambda cannot hide it, even
    // where Unsupported is expected.
    const auto reason_of = [](const json& value) {
        try {
            canonical_json(value);
        } catch (const JsonWriteError& error) {
            return error.reason();
        }
        ADD_FAILURE() << "written: " << value.dump();
        return JsonWriteError::Reason::Unsupported;
    };
    using Reason = JsonWriteError::Reason;
    EXPECT_EQ(reason_of(json::array({1, std::nan("")})), Reason::NonFinite);
    EXPECT_EQ(reason_of(json{{"a", std::numeric_limits<double>::infinity()}}), Reason::NonFinite);
    EXPECT_EQ(reason_of(json(-std::numeric_limits<double>::infinity())), Reason::NonFinite);
    EXPECT_EQ(reason_of(json("\xED\xA0\x80")), Reason::InvalidUtf8);  // encoded lone surrogate
    EXPECT_EQ(reason_of(json("\xC0\xAF")), Reason::InvalidUtf8);      // overlong
    EXPECT_EQ(reason_of(json("ab\xE2\x82")), Reason::InvalidUtf8);    // truncated
    EXPECT_EQ(reason_of(json("\xF4\x90\x80\x80")), Reason::InvalidUtf8);  // beyond U+10FFFF
    EXPECT_EQ(reason_of(json{{"\xFF", 1}}), Reason::InvalidUtf8);     // in a key
    EXPECT_EQ(reason_of(json::binary({1, 2})), Reason::Unsupported);

    json deep = json::array();
    // The loop starts at 1 because the empty array is already one level, so deep ends at exactly
    // JSON_MAX_DEPTH levels.
    for (int i = 1; i < qm::core::JSON_MAX_DEPTH; ++i) deep = json::array({deep});
    EXPECT_EQ(canonical_json(deep), nested_arrays(qm::core::JSON_MAX_DEPTH));
    // One more level is refused whether it is an array or, on the next line, an object.
    EXPECT_EQ(reason_of(json::array({deep})), Reason::TooDeep);
    EXPECT_EQ(reason_of(json{{"k", deep}}), Reason::TooDeep);
}

TEST(CanonicalJson, OrderedInputIsSortedLikeTheMap) {
    const char* text = R"({"z":1,"\u00e9":{"b":[2.5,"\u0001"],"a":null},"B":true,"a":-7})";
    const auto ordered = parse_strict_json_ordered(text);
    // Shows that the ordered reader kept the input order; otherwise the comparison below would
    // prove nothing about sorting.
    EXPECT_EQ(ordered.begin().key(), "z");
    EXPECT_EQ(canonical_json(ordered), canonical_json(parse_strict_json(text)));
    // Names sort by their bytes: B is 0x42, a 0x61, z 0x7A, and é starts with 0xC3. The é is
    // written as plain UTF-8, while the control character stays escaped.
    EXPECT_EQ(canonical_json(ordered), "{\"B\":true,\"a\":-7,\"z\":1,\"\xC3\xA9\":{\"a\":null,\"b\":[2.5,\"\\u0001\"]}}");
}

TEST(CanonicalJson, OmittingLeavesOutTopLevelMembersOnly) {
    const json hand = {{"b", 1}, {"_raw_text", "x"}, {"a", {{"_x", 1}, {"c", "\xC3\xA9"}}}};
    // The outer "_raw_text" is gone, but "_x" inside "a" stays, because the predicate is applied
    // to the outermost names only.
    EXPECT_EQ(canonical_json_omitting(hand, starts_with_underscore), "{\"a\":{\"_x\":1,\"c\":\"\xC3\xA9\"},\"b\":1}");
    // Leaving out members makes sense only for an object, so an array is refused even when it is
    // empty.
    EXPECT_THROW(canonical_json_omitting(json::array(), starts_with_underscore), JsonWriteError);
}

TEST(StrictJson, RefusesDuplicateMembersAtAnyDepth) {
    const char* texts[] = {
        R"({"a":1,"a":2})",
        R"([{"x":{"a":1,"a":2}}])",
        R"({"b":{"a":[],"c":1,"a":{}}})",
    };
    // Both readers must find the repeat and name the field, also when it is nested or when another
    // member stands between the two.
    for (const char* text : texts) {
        EXPECT_EQ(message_of<JsonDuplicateField>([&] { parse_strict_json(text); }),
                  "Source JSON contains duplicate fields: a") << text;
        EXPECT_EQ(message_of<JsonDuplicateField>([&] { parse_strict_json_ordered(text); }),
                  "Source JSON contains duplicate fields: a") << text;
    }
    // An object is checked when it closes, so errors inside it come first.
    EXPECT_EQ(message_of<JsonDuplicateField>([] { parse_strict_json(R"({"a":1,"a":{"b":1,"b":2}})"); }),
              "Source JSON contains duplicate fields: b");
    EXPECT_THROW(parse_strict_json(R"({"a":1,"a":NaN})"), JsonNonFinite);
    // The closing brace is missing, so the duplicate check is never reached and the syntax error
    // is reported.
    EXPECT_THROW(parse_strict_json(R"({"a":1,"a":2)"), JsonSyntaxError);
    // Same name in sibling objects is fine.
    EXPECT_EQ(parse_strict_json(R"([{"a":1},{"a":2}])")[1]["a"], 2);
}

TEST(StrictJson, OrderedReaderFindsDuplicatesInLargeObjects) {
    std::string text = "{";
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Drops the last comma before closing the object. The text itself keeps its comma, so that a
    // further member can be appended below.
    const std::string unique = text.substr(0, text.size() - 1) + "}";
    const auto ordered = parse_strict_json_ordered(unique);
    ASSERT_EQ(ordered.size(), 100u);
    // Input order puts k57 at position 57; sorted by name, k60 would stand there.
    EXPECT_EQ(std::next(ordered.begin(), 57).key(), "k57");
    EXPECT_EQ(ordered["k99"], 99);
    // The repeat comes after 100 members and has a nested value, so the reader must still remember
    // a name seen near the start.
    EXPECT_EQ(message_of<JsonDuplicateField>([&] { parse_strict_json_ordered(text + "\"k3\":{\"x\":[1]}}"); }),
              "Source JSON contains duplicate fields: k3");
}

TEST(StrictJson, RefusesNonFiniteNumbers) {
    // Literals too large for a double, such as 1e999, count as non-finite just like the named
    // constants. In "NaNx" the constant is recognised, and refused, before the stray letter
    // matters.
    const char* texts[] = {"NaN", "Infinity", "-Infinity", "[1, NaN]", "{\"a\": Infinity}", "[-Infinity]",
                           "1e999", "-1e999", "[1.5e400]", "NaNx"};
    for (const char* text : texts) {
        EXPECT_EQ(message_of<JsonNonFinite>([&] { parse_strict_json(text); }), "Source JSON numbers must be finite")
            << text;
    }
    // Where no value may stand, the constants are grammar errors.
    for (const char* text : {"{NaN: 1}", "[1 NaN]", "nNaN", "-NaN"}) {
        EXPECT_THROW(parse_strict_json(text), JsonSyntaxError) << text;
    }
    // A number too small for a double is not an error: it becomes zero and stays a floating value,
    // hence "0.0" and not "0".
    EXPECT_EQ(canonical_json(parse_strict_json("1e-999")), "0.0");
}

TEST(StrictJson, KeepsIntegersExactAndRefusesWiderOnes) {
    const json values = parse_strict_json("[9223372036854775807,-9223372036854775808,18446744073709551615,-0,1.0,1]");
    EXPECT_EQ(values[0].get<std::int64_t>(), INT64_MAX);
    EXPECT_EQ(values[1].get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(values[2].get<std::uint64_t>(), UINT64_MAX);
    // The written form shows the types that were kept: -0 is read as an integer and loses its
    // sign, while 1.0 stays a double beside the integer 1.
    EXPECT_EQ(canonical_json(values), "[9223372036854775807,-9223372036854775808,18446744073709551615,0,1.0,1]");
    // The first two are one past the unsigned maximum and one below the signed minimum. They are
    // refused, not turned into doubles, which would lose digits.
    for (const char* text : {"18446744073709551616", "-9223372036854775809", "[123456789012345678901234]"}) {
        EXPECT_EQ(message_of<JsonIntegerTooLarge>([&] { parse_strict_json(text); }),
                  "Source JSON integers must fit in 64 bits") << text;
    }
}

TEST(StrictJson, BoundsNesting) {
    const int max = qm::core::JSON_MAX_DEPTH;
    EXPECT_EQ(canonical_json(parse_strict_json(nested_arrays(max))), nested_arrays(max));
    EXPECT_EQ(message_of<JsonTooDeep>([&] { parse_strict_json(nested_arrays(max + 1)); }),
              "Source JSON nesting is too deep");
    std::string objects;
    // The loop opens max + 1 objects and closes none, so the depth must be refused before the
    // missing end of the text is noticed.
    for (int i = 0; i <= max; ++i) objects += "{\"a\":";
    EXPECT_THROW(parse_strict_json_ordered(objects), JsonTooDeep);
    // Far deeper input fails the same way rather than exhausting the stack.
    EXPECT_THROW(parse_strict_json(std::string(1000000, '[')), JsonTooDeep);
}

// Every value counts once: scalars, arrays and objects, the outermost too,
// in both reading modes; in the lenient one a repeated member's value too.
TEST(StrictJson, BoundsTheNumberOfValues) {
    // In the third text the six values are the outer object, the array, 1, 2, the inner object and
    // null; member names are not counted. In the last one the object and both values of "a" make
    // three, although only one member survives.
    const struct {
        std::string text;
        std::size_t values;
        bool lenient;
    } documents[] = {
        {"[1]", 2, false},
        {"[[], [], []]", 4, false},
        {R"({"a": [1, 2], "b": {"c": null}})", 6, false},
        {R"({"a": [1, 2], "b": {"c": null}})", 6, true},
        {R"({"a": 1, "a": 2})", 3, true},
    };
    for (const auto& document : documents) {
        qm::core::JsonReadOptions options;
        options.allow_duplicates = document.lenient;
        options.allow_non_finite = document.lenient;
        // The bound is inclusive: exactly this many values pass, and a bound one lower makes the
        // same text fail.
        options.max_values = document.values;
        EXPECT_NO_THROW(qm::core::parse_json(document.text, options)) << document.text;
        options.max_values = document.values - 1;
        EXPECT_THROW(qm::core::parse_json(document.text, options), qm::core::JsonTooManyValues) << document.text;
    }
    // Without a bound any number is read.
    std::string many = "[0";
    for (int i = 1; i < 100000; ++i) many += ",0";
    EXPECT_EQ(parse_strict_json(many + "]").size(), 100000u);
}

TEST(StrictJson, SyntaxErrorsCarryTheirPosition) {
    struct Case { std::string text; std::size_t line, column, char_offset, byte_offset; };
    // Lines and columns start at 1 and offsets at 0. In the second text the é takes two bytes but
    // one character, so the x is at character 6, column 7 and byte 7. A byte order mark is
    // reported at the very start.
    const std::vector<Case> cases{
        {"[1,\n 2,\n x]", 3, 2, 9, 9},
        {"[\"\xC3\xA9\", x]", 1, 7, 6, 7},
        {"", 1, 1, 0, 0},
        {"{} x", 1, 4, 3, 3},
        {"\xEF\xBB\xBF{}", 1, 1, 0, 0},
        {"{\"a\" 1}", 1, 6, 5, 5},
    };
    for (const auto& c : cases) {
        try {
            parse_strict_json(c.text);
            // Without this, a text that parsed would skip the catch block and pass unnoticed.
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const JsonSyntaxError& error) {
            EXPECT_EQ(error.line(), c.line) << c.text;
            EXPECT_EQ(error.column(), c.column) << c.text;
            EXPECT_EQ(error.char_offset(), c.char_offset) << c.text;
            EXPECT_EQ(error.byte_offset(), c.byte_offset) << c.text;
            EXPECT_FALSE(error.description().empty());
            // The message carries the character offset and not the byte offset; the two differ
            // once non-ASCII text comes before the error.
            EXPECT_EQ(std::string(error.what()), error.description() + ": line " + std::to_string(c.line) +
                                                     " column " + std::to_string(c.column) + " (char " +
                                                     std::to_string(c.char_offset) + ")");
        }
    }
    EXPECT_EQ(message_of<JsonSyntaxError>([] { parse_strict_json("\xEF\xBB\xBF{}"); }),
              "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
}

TEST(StrictJson, SyntaxErrorsDoNotEchoTheInput) {
    const std::string text = "[\"" + std::string(100000, 'q');  // unterminated string
    const std::string message = message_of<JsonSyntaxError>([&] { parse_strict_json(text); });
    // The input is over 100000 bytes long, so a message that quoted it would break this bound.
    EXPECT_LT(message.size(), 200u) << message.substr(0, 200);
    EXPECT_EQ(message.find("qqqq"), std::string::npos);
}

TEST(StrictJson, RefusesMalformedText) {
    // Includes a raw invalid byte, an escaped lone surrogate and an unescaped control character,
    // all of which must be reported as syntax errors. The length 7 keeps the zero byte inside the
    // last text.
    for (const std::string& text : std::vector<std::string>{"[\"\xFF\"]", "\"\\ud800\"", "[\"a\x01\"]", "{'a':1}", "[1,]", "01", "[1] [2]",
                                   std::string("[1,\0 2]", 7)}) {
        EXPECT_THROW(parse_strict_json(text), JsonSyntaxError) << text;
    }
}

TEST(StrictJson, CallsCheckAfterObjectsAndFractionsAndPassesItsErrorThrough) {
    int calls = 0;
    const std::function<void()> count = [&] { ++calls; };
    parse_strict_json(R"([{"a":1.5},{},2,"x"])", count);
    // The three calls are for the fraction 1.5, the object holding it, and the empty object. The
    // integer, the string and the outer array add none.
    EXPECT_EQ(calls, 3);

    // This type does not derive from std::exception, so it arrives here only if the reader lets
    // foreign exceptions through unchanged.
    struct Cancelled {};
    const std::function<void()> cancel = [] { throw Cancelled{}; };
    EXPECT_THROW(parse_strict_json_ordered("[{}]", cancel), Cancelled);
    // The text has no object and no fraction, so the throwing check is never called.
    EXPECT_NO_THROW(parse_strict_json("[1,2,\"x\"]", cancel));
}

TEST(LenientJson, AcceptsConstantsAndRepeatedMembersWhenAsked) {
    // The first switch allows repeated members and the second allows non-finite constants, as the
    // last two checks of this test show by turning on one at a time.
    const qm::core::JsonReadOptions lenient{true, true};
    const json values = qm::core::parse_json(R"([NaN, Infinity, -Infinity, "NaN", 1, {"a": 1, "a": 2}])", lenient);
    EXPECT_TRUE(std::isnan(values[0].get<double>()));
    EXPECT_EQ(values[1].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(values[2].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(values[3], "NaN");
    EXPECT_EQ(values[4], 1);
    // With repeated names the last value wins, so only 2 is left.
    EXPECT_EQ(values[5], json({{"a", 2}}));

    // Number literals that look like the internal replacements keep their values.
    const json zeros = qm::core::parse_json(R"([0E-1, NaN, 0E-2, -Infinity, 0E-3, "x\"NaN", NaN])", lenient);
    // Positions 0, 2 and 4 are real zeros and must not be taken for constants. The escaped quote
    // does not end the string at position 5, so the NaN behind it stays text.
    EXPECT_EQ(canonical_json(json::array({zeros[0], zeros[2], zeros[4], zeros[5]})), R"([0.0,0.0,0.0,"x\"NaN"])");
    EXPECT_TRUE(std::isnan(zeros[1].get<double>()));
    EXPECT_TRUE(std::isnan(zeros[6].get<double>()));
    EXPECT_EQ(zeros[3].get<double>(), -std::numeric_limits<double>::infinity());

    // Grammar errors keep their positions in the original text.
    try {
        qm::core::parse_json("[NaN, x]", lenient);
        ADD_FAILURE() << "parsed";
    } catch (const JsonSyntaxError& error) {
        // The x is character 6 of "[NaN, x]", counted with NaN at its original three characters.
        EXPECT_EQ(error.char_offset(), 6u);
    }
    // A constant must end where its name ends, even in lenient mode; a digit after it is a grammar
    // error.
    EXPECT_THROW(qm::core::parse_json("[NaN1]", lenient), JsonSyntaxError);
    EXPECT_THROW(qm::core::parse_json("[-NaN]", lenient), JsonSyntaxError);
    // Each relaxation is separate.
    EXPECT_THROW(qm::core::parse_json("[NaN]", {true, false}), JsonNonFinite);
    EXPECT_THROW(qm::core::parse_json(R"({"a":1,"a":2})", {false, true}), JsonDuplicateField);
}

TEST(JsonText, LayoutOptions) {
    const auto ordered = parse_strict_json_ordered(R"({"z":[1,2.5],"\u00e9":"\ud83d\ude00\u0001","a":null})");
    qm::core::JsonTextOptions stored{false, true, true, true};
    // Members keep their input order, commas and colons are followed by a blank, and non-ASCII
    // text is escaped, with the emoji as a surrogate pair.
    EXPECT_EQ(qm::core::json_text(ordered, stored), R"({"z": [1, 2.5], "\u00e9": "\ud83d\ude00\u0001", "a": null})");
    stored.sort_keys = true;
    // Sorting goes by the name itself and not by its escaped form: é comes after z, although its
    // escape starts with a backslash, which sorts before both letters.
    EXPECT_EQ(qm::core::json_text(ordered, stored), R"({"a": null, "z": [1, 2.5], "\u00e9": "\ud83d\ude00\u0001"})");
    const json special = json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()});
    EXPECT_EQ(qm::core::json_text(special, stored), "[NaN, Infinity, -Infinity]");
    // Default options refuse the same values that the options above write as constants.
    EXPECT_THROW(qm::core::json_text(special, qm::core::JsonTextOptions{}), JsonWriteError);
}

TEST(ReleaseJson, EmptiesTreesOfAnyDepthWithoutTouchingCopies) {
    using qm::core::release_json;
    json hand = {{"events", {{{"kind", "deal"}, {"cards", {"As", "Kd"}}}, {{"kind", "fold"}, {"nested", {{"a", {1, 2}}}}}}},
                 {"hand_id", "1"},
                 {"empty", json::object()}};
    // A deep copy, taken before the release, to show that emptying one tree leaves the other
    // whole.
    const json kept = hand;
    release_json(hand);
    // The released value keeps its kind: an object becomes an empty object, and further down an
    // array becomes an empty array.
    EXPECT_EQ(hand, json::object());
    EXPECT_EQ(kept["events"][1]["nested"]["a"], (json{1, 2}));

    // Deeper than the bottom-up walk goes: the rest is left to the destructor,
    // which must not overflow the call stack either.
    json deep = json::array();
    // Points at the innermost array. Each array gets just one element, and the pointer moves on
    // after that insertion, so no later push_back can invalidate it.
    json* at = &deep;
    // Each turn adds an object and an array, two levels, so the tree ends at six times
    // JSON_MAX_DEPTH plus one.
    for (int i = 0; i < 3 * qm::core::JSON_MAX_DEPTH; ++i) {
        at->push_back(json::object({{"next", json::array()}}));
        at = &(*at)[0]["next"];
    }
    release_json(deep);
    EXPECT_EQ(deep, json::array());
    json scalar = "text";
    // A scalar has no children to release and keeps its value.
    release_json(scalar);
    EXPECT_EQ(scalar, "text");
}
