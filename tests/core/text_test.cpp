#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quill_mark/core/text.hpp"

using qm::core::quote_text;
using qm::core::quote_value;
using qm::core::split_lines;
using qm::core::trim;

TEST(SplitLines, EveryUnicodeBoundaryBreaks) {
    const std::string text = "a\nb\rc\r\nd\ve\ff\x1cg\x1dh\x1ei\xc2\x85j\xe2\x80\xa8k\xe2\x80\xa9l";
    const auto lines = split_lines(text);
    const std::vector<std::string_view> expected{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    EXPECT_EQ(lines, expected);
}

TEST(SplitLines, BlankLinesKeptFinalBreakDoesNotAddALine) {
    EXPECT_EQ(split_lines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_TRUE(split_lines("").empty());
    EXPECT_EQ(split_lines("\r\n"), (std::vector<std::string_view>{""}));
    // A lone C2 or E2 byte that is not a separator stays in the line.
    EXPECT_EQ(split_lines("x\xc2\xa0y\xe2\x80\x94z"), (std::vector<std::string_view>{"x\xc2\xa0y\xe2\x80\x94z"}));
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("  \t\xc2\xa0" "abc \xe3\x80\x80\n"), "abc");
    EXPECT_EQ(trim("\xe2\x80\x94x\xe2\x80\x94"), "\xe2\x80\x94x\xe2\x80\x94");
    EXPECT_EQ(trim(" \n "), "");
}

TEST(QuoteValue, FollowsMessageQuotingRules) {
    struct Case { nlohmann::json value; std::string expected; };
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
