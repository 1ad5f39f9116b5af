/*
 * Checks line splitting, trimming and quoting of UTF-8 text, first on fixed cases and then, for
 * splitting and trimming, against slow reference versions. The references decode the text into
 * code points with their byte lengths, decide on the code points and add up the lengths to get
 * byte offsets back. A seeded random test joins separators, near misses and broken sequences into
 * texts and compares both results.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "quill_mark/core/text.hpp"

using qm::core::quote_text;
using qm::core::quote_value;
using qm::core::split_lines;
using qm::core::trim;

TEST(SplitLines, EveryUnicodeBoundaryBreaks) {
    // The carriage return and line feed after c form one break; counted separately they would put
    // an empty line before d. The letter after each hex escape is not a hex digit, so the escape
    // ends where it should.
    const std::string text = "a\nb\rc\r\nd\ve\ff\x1cg\x1dh\x1ei\xc2\x85j\xe2\x80\xa8k\xe2\x80\xa9l";
    const auto lines = split_lines(text);
    const std::vector<std::string_view> expected{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    EXPECT_EQ(lines, expected);
}

TEST(SplitLines, BlankLinesKeptFinalBreakDoesNotAddALine) {
    EXPECT_EQ(split_lines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_TRUE(split_lines("").empty());
    // The break ends one empty line, and nothing follows it to form a second.
    EXPECT_EQ(split_lines("\r\n"), (std::vector<std::string_view>{""}));
    // A lone C2 or E2 byte that is not a separator stays in the line.
    EXPECT_EQ(split_lines("x\xc2\xa0y\xe2\x80\x94z"), (std::vector<std::string_view>{"x\xc2\xa0y\xe2\x80\x94z"}));
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    // The literal is split before abc because those letters are hex digits and would be absorbed
    // into the preceding escape.
    EXPECT_EQ(trim("  \t\xc2\xa0" "abc \xe3\x80\x80\n"), "abc");
    EXPECT_EQ(trim("\xe2\x80\x94x\xe2\x80\x94"), "\xe2\x80\x94x\xe2\x80\x94");
    EXPECT_EQ(trim(" \n "), "");
}

TEST(QuoteValue, FollowsMessageQuotingRules) {
    struct Case { nlohmann::json value; std::string expected; };
    // Single quotes are the default, double quotes serve text holding only an apostrophe, and text
    // holding both kinds gets single quotes with the apostrophe escaped. Floats are written out in
    // full at 1e15 and with an exponent at 1e16.
    const std::vector<Case> cases{
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"say \"it's\"", "'say \"it\\'s\"'"},
        {"a\\b\n\x01", "'a\\\\b\\n\\x01'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {nullptr, "None"},
        {true, "True"},
        {12, "12"},
        {2.0, "2.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {nlohmann::json::array({1, "x"}), "[1, 'x']"},
        {nlohmann::json{{"k", nullptr}}, "{'k': None}"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_value(c.value), c.expected) << c.value.dump();
    EXPECT_EQ(quote_text("\xe2\x80\xa8"), "'\\u2028'");
}

namespace {

// Code points of a UTF-8 text, invalid bytes standing for themselves.
std::vector<std::pair<char32_t, size_t>> code_points(std::string_view text) {
    std::vector<std::pair<char32_t, size_t>> out;
    for (size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<unsigned char>(text[pos]);
        const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // A sequence cut short by the end of the text is invalid from the start, so the loop below
        // never reads past the end.
        bool valid = pos + length <= text.size();
        // The mask strips the length marker from the lead byte. For E2 80 A8 the length is 3 and
        // the mask 0x0F, which leaves 2; the next two bytes turn that into 0x80 and then 0x2028.
        char32_t c = length == 1 ? b : b & (0x7F >> length);
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[pos + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // A bad sequence uses up one byte only, so what follows is read afresh: C2 followed by a
        // line feed still yields the line feed as a break.
        if (b >= 0x80 && (b < 0xC0 || !valid)) {
            out.push_back({0xFFFD, 1});
            ++pos;
        } else {
            out.push_back({c, length});
            pos += length;
        }
    }
    return out;
}

std::vector<std::string_view> split_by_code_point(std::string_view text) {
    static const std::u32string BREAKS = U"\n\r\v\f\x1c\x1d\x1e\u0085\u2028\u2029";
    std::vector<std::string_view> lines;
    size_t start = 0, pos = 0;
    const auto points = code_points(text);
    for (size_t i = 0; i < points.size(); ++i) {
        const auto [c, length] = points[i];
        if (BREAKS.find(c) != std::u32string::npos) {
            lines.push_back(text.substr(start, pos - start));
            // A line feed after a carriage return is swallowed here, after the line has been
            // stored. In "a\r\nb" pos moves from 1 to 2 and start becomes 3, the offset of b.
            if (c == U'\r' && i + 1 < points.size() && points[i + 1].first == U'\n') pos += points[++i].second;
            start = pos + length;
        }
        pos += length;
    }
    // After a final break start equals the text size, so no empty last line is added.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string_view trim_by_code_point(std::string_view text) {
    // U+001F counts as white space here although it is not among the line breaks above.
    static const std::u32string SPACES =
        U"\t\n\v\f\r\x1c\x1d\x1e\x1f \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
        U"\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
    const auto points = code_points(text);
    size_t first = 0, begin = 0;
    while (first < points.size() && SPACES.find(points[first].first) != std::u32string::npos) {
        begin += points[first++].second;
    }
    // Stopping at first keeps the two scans from crossing: for all-blank text end stays equal to
    // begin and the result is empty.
    size_t last = points.size(), end = text.size();
    while (last > first && SPACES.find(points[last - 1].first) != std::u32string::npos) end -= points[--last].second;
    return text.substr(begin, end - begin);
}

}  // namespace

// The word-at-a-time scans agree with a plain reading of every code point,
// whatever falls on an eight-byte edge.
TEST(SplitLines, AgreesWithACodePointReading) {
    // Fragments can join into new characters: E2 80 followed by a lone 80 makes U+2000, which is
    // white space. The ten-letter piece shifts whatever follows it to other offsets.
    const std::vector<std::string> pieces{"a", "bc", " ", "\t", "\n", "\r", "\r\n", "\v", "\x1d", "\x1f",
                                          "\xc2\x85", "\xc2\xa0", "\xc2", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                          "\xe2\x80\x94", "\xe2\x80", "\xe3\x80\x80", "\xff", "\x80", "abcdefghij"};
    std::mt19937 random(5);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        const size_t count = random() % 24;
        for (size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
        EXPECT_EQ(split_lines(text), split_by_code_point(text)) << ::testing::PrintToString(text);
        EXPECT_EQ(trim(text), trim_by_code_point(text)) << ::testing::PrintToString(text);
    }
}
